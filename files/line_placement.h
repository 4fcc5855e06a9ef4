// Where the lines of one list stand in another: worked out ahead, on any thread, from the lines
// a view shows and the lines loaded after them, so that showing the new lines needs no
// comparison of a large room's bytes on the window's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "line_list.h"

namespace velodi {

struct LinePlacement {
  std::uint64_t shown = 0;  // which lines the view showed (its serial of them)
  std::size_t on_top = 0;   // how many new lines stand above the old ones
  bool found = false;       // the old lines stand whole in the new ones
};

// What lines_on_top answers when the old lines do not stand unchanged in the new ones.
inline constexpr std::size_t kNotOnTop = static_cast<std::size_t>(-1);

// How many lines at the top of new_lines come before old_lines, when old_lines stand unchanged
// in new_lines (new lines on top, and maybe below); kNotOnTop otherwise (an empty old list
// included). Only the first 10,000 lines on top are looked through.
std::size_t lines_on_top(const LineList& old_lines, const LineList& new_lines);

// Where old_lines, shown as serial shown, stand in new_lines.
LinePlacement place_lines(const LineList& old_lines, std::uint64_t shown, const LineList& new_lines);

}  // namespace velodi
