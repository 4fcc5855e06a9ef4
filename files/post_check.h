// The check that this copy's posts stay in the chat file.
//
// Copies that share our holds only ever put lines on top of the chat file, so a line this copy
// posted stays in it, followed by the lines it was written on top of, until the room is reset.
// A copy that does not see our holds (a copy on another machine behind another FUSE mount, a
// copy on Windows, a copy on the server's own disk) can still write over the file with what it
// read before our post, and our line is gone without any error. Such a copy's view of the file
// can be older than our post by as long as its client caches what it read (sshfs keeps file
// attributes for 20 seconds), so for kWatch after a post every load that reads the file looks
// for the line itself, whole, among the lines above the line that was on top when it was posted
// (the old top, found by up to kContext bytes of it at the start of a line): an older line of
// the same text further down does not stand in for it, and an edit of the lines below it (the
// old top among them) is no loss. A load normally finds it among the few lines that came on top
// since, so the look stops there; only a line that is gone makes it look through the whole text
// once.
//
// A check is for one thread at a time (the window's worker, which runs the posts and the loads).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "line_list.h"

namespace velodi {

class PostCheck {
 public:
  // A post found gone.
  struct Lost {
    std::string line;   // the line as written (bytes in the room's encoding)
    std::string typed;  // what the user typed for it (UTF-8)
  };

  using Clock = std::chrono::steady_clock;
  // How many bytes of the line below a posted line are looked for with it, at most.
  static constexpr std::size_t kContext = 4096;
  // How long after a post the loads look for its line.
  static constexpr Clock::duration kWatch = std::chrono::seconds(60);
  // How long after a look that finds a post gone the fresh read (read_again) should come: a
  // file seen while another writer was at it (a copy on the server's disk beside Windows copies
  // sees a save that truncates, then writes) is whole again by then.
  static constexpr Clock::duration kSecondLook = std::chrono::milliseconds(250);
  // At most this many posts are watched; an older one is dropped.
  static constexpr std::size_t kMostWaiting = 64;

  // clock gives the time (a test gives its own).
  explicit PostCheck(std::function<Clock::time_point()> clock = Clock::now) : clock_(std::move(clock)) {}

  // Notes a post that was written to chat: the line as written, what the user typed, and the
  // lines it was written on top of (the transcript as the post read it).
  void posted(const std::string& chat, std::string line, std::string typed, const LineList& below);

  // Looks at the lines of chat as a load read them. Answers the posts that are no longer there
  // and forgets them, and those whose watch has ended. A post that seems gone is looked for once
  // more in read_again() (a fresh load, kSecondLook later), so that a read cut short or made in
  // the middle of another writer's work is not taken for a lost line;
  // an exception from read_again is raised and the posts keep waiting. A post is forgotten
  // without being reported when the room was reset since: the oldest line of the conversation
  // it went on top of is gone (every copy's view of the room holds that line, however old the
  // view), and so is the line it went on top of (a damaged bottom keeps that one), and the
  // banner is the last line again (that is where a reset puts it; a file cut off below the line
  // has lost it), or, in a room that had no line, only the banner is left. Every
  // post is forgotten when chat is another file than the posts were made to.
  std::vector<Lost> look(const std::string& chat, const LineList& loaded,
                         const std::function<LineList()>& read_again = {});

  // Whether any post is watched.
  bool waiting() const { return !waiting_.empty(); }

 private:
  struct Waiting {
    std::string line;
    std::string typed;
    std::string whole;     // the line, CR LF
    std::string old_top;   // up to kContext bytes of the line it went on top of, or nothing
    std::string oldest;    // the oldest line below it (neither empty nor the banner), CR LF
    Clock::time_point until;
  };
  // Whether the post is in text, or the room was reset since.
  static bool accounted_for(const Waiting& post, std::string_view text);
  // Whether the post's line is in text, whole, above its old top.
  static bool above_old_top(const Waiting& post, std::string_view text);

  std::function<Clock::time_point()> clock_;
  std::string chat_;
  std::vector<Waiting> waiting_;
};

// Where text first holds needle starting at the start of a line (its start, or just after an
// LF); npos when it does not.
std::size_t line_start_of(std::string_view text, std::string_view needle);

// Whether text holds needle starting at the start of a line.
bool holds_line_start(std::string_view text, std::string_view needle);

// Whether the last line of text that is not empty is the room banner, as it is from a reset of
// the room on: posts only ever go on top.
bool ends_with_banner(std::string_view text);

}  // namespace velodi
