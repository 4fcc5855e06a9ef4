#include "line_placement.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace velodi {

namespace {

constexpr std::size_t kMostLinesOnTop = 10000;

}  // namespace

std::size_t lines_on_top(const LineList& old_lines, const LineList& new_lines) {
  // Both lists keep their file form in one buffer, so each candidate is one comparison of bytes:
  // the old text is whole lines, each ended by CR LF, so where it stands byte for byte from the
  // start of a line, its lines are lines of the new list. Only the lines on top are indexed.
  if (old_lines.empty() || new_lines.size() < old_lines.size()) return kNotOnTop;
  const std::string_view old_text = old_lines.text();
  const std::string_view new_text = new_lines.text();
  const std::size_t most = std::min(new_lines.size() - old_lines.size(), kMostLinesOnTop);
  for (std::size_t top = 0; top <= most; ++top) {
    const std::size_t at = new_lines.start_of(top);
    if (new_text.size() - at < old_text.size()) break;  // later lines start later still
    // New lines made around the old ones share their bytes: the same bytes need no comparing.
    if (new_text.data() + at == old_text.data()) return top;
    if (std::memcmp(new_text.data() + at, old_text.data(), old_text.size()) == 0) return top;
  }
  return kNotOnTop;
}

LinePlacement place_lines(const LineList& old_lines, std::uint64_t shown, const LineList& new_lines) {
  const std::size_t top = lines_on_top(old_lines, new_lines);
  return LinePlacement{shown, top == kNotOnTop ? 0 : top, top != kNotOnTop};
}

}  // namespace velodi
