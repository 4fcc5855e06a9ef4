#include "loss_check.h"

#include <string_view>
#include <unordered_map>

#include "post_check.h"
#include "room.h"

namespace velodi {

namespace {

// Whether the item is a line of the conversation: not empty, not the banner.
bool is_conversation(std::string_view item) { return !item.empty() && item != kRoomBanner; }

// text without the empty lines at its end.
std::string_view without_empty_end(std::string_view text) {
  while (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n" &&
         (text.size() == 2 || text[text.size() - 3] == '\n')) {
    text.remove_suffix(2);
  }
  return text;
}

// Whether after holds before's text whole from the start of one of its lines.
bool holds_all_of(const LineList& before, const LineList& after) {
  // A list made around before (or given before's lines back) stands in before's buffer with
  // before's text inside its own.
  if (after.shares_bytes_with(before)) return true;
  // Usually before's lines end after's, but for the empty lines that posts add at the end: one
  // comparison of that many bytes.
  const std::string_view old = without_empty_end(before.text());
  const std::string_view now = without_empty_end(after.text());
  if (now.size() >= old.size() && now.substr(now.size() - old.size()) == old) {
    const std::size_t at = now.size() - old.size();
    if (at == 0 || now[at - 1] == '\n') return true;
  }
  return holds_line_start(after.text(), before.text());
}

// The conversation lines of before that after holds fewer times than before does, in before's
// order; *lines gets how many conversation lines before has.
std::vector<std::string> missing_lines(const LineList& before, const LineList& after, std::size_t* lines) {
  std::unordered_map<std::string_view, std::size_t> left;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::string_view item = after.item(i);
    if (is_conversation(item)) ++left[item];
  }
  std::vector<std::string> gone;
  *lines = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string_view item = before.item(i);
    if (!is_conversation(item)) continue;
    ++*lines;
    const auto found = left.find(item);
    if (found != left.end() && found->second > 0) {
      --found->second;
    } else {
      gone.emplace_back(item);
    }
  }
  return gone;
}

}  // namespace

LossFinding look_for_losses(const LineList& before, const LineList& after, const std::function<LineList()>& read_again,
                            const std::function<std::optional<std::int32_t>()>& count) {
  LossFinding finding;
  if (before.empty() || holds_all_of(before, after)) return finding;
  // Anything but lines on top may be a load that met another machine's save half done (cut
  // short, or with a piece written twice): the fresh read decides, also when nothing seems gone,
  // so that a torn piece is never taken for lines of the room.
  LineList again;
  const LineList* now = &after;
  if (read_again) {
    again = read_again();
    now = &again;
    if (holds_all_of(before, again)) return finding;
  }
  std::size_t lines = 0;
  finding.gone = missing_lines(before, *now, &lines);
  finding.wiped = !finding.gone.empty() && finding.gone.size() == lines && ends_with_banner(now->text());
  if (finding.wiped && count) {
    const std::optional<std::int32_t> people = count();
    finding.reset = people && *people == 0;
  }
  return finding;
}

}  // namespace velodi
