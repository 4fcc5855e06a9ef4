// The keeper of this copy's place in a room: a small process of its own (velodi2-keeper, beside
// the program or in its libexec folder), started at the join, that performs the leave when the
// program ends without its own: the leave line, the count down, the reset at 0, as the program's
// own leave does them. So a copy killed, crashed, or ended by its display or compositor going
// away does not stay counted for good.
//
// The program holds one end of a socket pair whose other end is the keeper's only tie to it;
// the keeper sleeps in a read of it (no timer, no lock held) and wakes only at a message or when
// the program's end is closed, which the kernel does however the program ends. The messages,
// each a line:
//   "chat PATH"   the chat file the leave line goes into from now on;
//   "line"        the program's own leave line is on top: the keeper writes none;
//   "unline"      that leave was forgotten: a leave line is written again;
//   "done"        the program has counted itself out: the keeper ends without a leave.
// The end closed without "done" (the program gone, however) starts the keeper's leave.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "room_text.h"

namespace velodi::session {

// The keeper program's path: found beside the running program, or in ../libexec/velodi2/ of its
// folder, when not set; empty when there is none (the copy then has no keeper). A test sets it.
std::string& keeper_program();

class RoomKeeper {
 public:
  struct Room {
    std::string log;        // the chat log file counted in
    std::string chat;       // the chat file the leave line goes into
    std::string set_path;   // set.dat, for the handle name at the leave
    TextEncoding fallback;  // the encoding of a room with no line above ASCII
    std::string record;     // the record of the place, removed after the leave
  };
  // Starts a keeper of room; nothing when none can be started (the copy goes on without).
  static std::unique_ptr<RoomKeeper> start(const Room& room);
  // Closes the program's end: a keeper not let go then leaves.
  ~RoomKeeper();
  RoomKeeper(const RoomKeeper&) = delete;
  RoomKeeper& operator=(const RoomKeeper&) = delete;

  // The program has counted itself out: the keeper ends without a leave. The calls below may
  // come from any one thread at a time besides the session's (the worker, in a leave).
  void let_go();
  // The chat file the leave line goes into from now on.
  void chat_is(const std::string& chat);
  // The program's own leave line is on top; or that leave was forgotten.
  void line_written();
  void line_taken_back();
  // The keeper's process.
  int pid() const { return pid_; }

 private:
  RoomKeeper(int pid, int pipe, std::string chat);
  void tell(const std::string& message);

  int pid_;
  std::mutex mutex_;  // telling it: from the session's thread, and from the worker in a leave
  int pipe_;  // the program's end; -1 once the keeper cannot be told
  std::string chat_;  // the chat file the keeper was told last
};

}  // namespace velodi::session
