#include "post_check.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "room.h"

namespace velodi {

namespace {

constexpr std::string_view kBreak = "\r\n";

// The last line of text that is neither empty nor the room banner, with its CR LF: the oldest
// line of the conversation, which every copy's view of the room holds until the room is reset.
std::string oldest_line(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t break_at = end >= 2 && text.substr(end - 2, 2) == kBreak ? end - 2 : end;
    const std::size_t lf = break_at == 0 ? std::string_view::npos : text.rfind('\n', break_at - 1);
    const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    const std::string_view line = text.substr(start, break_at - start);
    if (!line.empty() && line != kRoomBanner) return std::string(line).append(kBreak);
    end = start;
  }
  return {};
}

// Whether text is the room banner with nothing but empty lines around it, as a room reset leaves it.
bool only_banner(std::string_view text) {
  bool banner = false;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.substr(at, 2) == kBreak) {
      at += 2;
    } else if (!banner && text.substr(at, kRoomBanner.size() + 2) == std::string(kRoomBanner).append(kBreak)) {
      banner = true;
      at += kRoomBanner.size() + 2;
    } else {
      return false;
    }
  }
  return banner;
}

}  // namespace

std::size_t line_start_of(std::string_view text, std::string_view needle) {
  std::size_t from = 0;
  while (from + needle.size() <= text.size()) {
    const void* found = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (found == nullptr) return std::string_view::npos;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (at == 0 || text[at - 1] == '\n') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

bool holds_line_start(std::string_view text, std::string_view needle) {
  return line_start_of(text, needle) != std::string_view::npos;
}

bool ends_with_banner(std::string_view text) {
  std::size_t end = text.size();
  while (end >= 2 && text.substr(end - 2, 2) == kBreak) end -= 2;
  const std::string_view rest = text.substr(0, end);
  if (rest.size() < kRoomBanner.size() || rest.substr(rest.size() - kRoomBanner.size()) != kRoomBanner) return false;
  return rest.size() == kRoomBanner.size() || rest[rest.size() - kRoomBanner.size() - 1] == '\n';
}

void PostCheck::posted(const std::string& chat, std::string line, std::string typed, const LineList& below) {
  if (chat != chat_) {
    waiting_.clear();
    chat_ = chat;
  }
  // A post writes the line, CR LF, the lines below it and one more CR LF (prepend_line). Only
  // lines come on top of it later; the line it went on top of marks where it must stand above.
  const std::string_view text = below.text();
  const std::size_t first_end = below.empty() ? 0 : below.start_of(1);
  std::string whole = line;
  whole.append(kBreak);
  std::string old_top(text.substr(0, std::min(first_end, kContext)));
  if (old_top == kBreak) old_top.clear();  // an empty line on top marks nothing
  if (waiting_.size() >= kMostWaiting) waiting_.erase(waiting_.begin());
  waiting_.push_back(
      {std::move(line), std::move(typed), std::move(whole), std::move(old_top), oldest_line(text), clock_() + kWatch});
}

bool PostCheck::accounted_for(const Waiting& post, std::string_view text) {
  if (above_old_top(post, text)) return true;
  // Reset since: the conversation's oldest line and the line the post went on top of are both
  // gone and the banner is at the bottom again, or, in a room that had no line, only the banner
  // is left. (A file cut off below the line, as a copy that read it half-written leaves it, has
  // lost its banner too; one whose bottom was damaged keeps the lines above the damage.)
  if (post.oldest.empty()) return only_banner(text);
  if (!post.old_top.empty() && holds_line_start(text, post.old_top)) return false;
  return !holds_line_start(text, post.oldest) && ends_with_banner(text);
}

bool PostCheck::above_old_top(const Waiting& post, std::string_view text) {
  const std::size_t at = line_start_of(text, post.whole);
  if (at == std::string_view::npos) return false;
  if (post.old_top.empty()) return true;
  // A post of the line that was on top already: the first one found is that old top, and the
  // post is the same line again.
  const bool repeated = post.whole.compare(0, post.old_top.size(), post.old_top) == 0;
  if (repeated) return line_start_of(text.substr(at + post.whole.size()), post.old_top) != std::string_view::npos;
  // The old top, when it is still there, stands below the post; one found above it means the
  // line found is an older one of the same text.
  return line_start_of(text.substr(0, at), post.old_top) == std::string_view::npos;
}

std::vector<PostCheck::Lost> PostCheck::look(const std::string& chat, const LineList& loaded,
                                             const std::function<LineList()>& read_again) {
  if (waiting_.empty()) return {};
  if (chat != chat_) {
    waiting_.clear();
    return {};
  }
  std::vector<bool> missing(waiting_.size());
  bool any_missing = false;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    missing[i] = !accounted_for(waiting_[i], loaded.text());
    any_missing = any_missing || missing[i];
  }
  if (any_missing && read_again) {
    const LineList again = read_again();  // raises with every post still watched
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      if (missing[i]) missing[i] = !accounted_for(waiting_[i], again.text());
    }
  }
  const Clock::time_point now = clock_();
  std::vector<Lost> lost;
  std::vector<Waiting> still;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    if (missing[i]) {
      lost.push_back({std::move(waiting_[i].line), std::move(waiting_[i].typed)});
    } else if (now < waiting_[i].until) {
      still.push_back(std::move(waiting_[i]));
    }
  }
  waiting_ = std::move(still);
  return lost;
}

}  // namespace velodi
