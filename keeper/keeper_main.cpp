// velodi2-keeper: leaves a room for a copy of the program that ended without its own leave.
//
//   velodi2-keeper LOG CHAT SET_PATH ENCODING RECORD PID    (fd 3: the program's socket)
//
// Started by the program at its join (room_keeper.h). It waits in a read of fd 3, holding
// nothing else, and follows the program's messages there. When the program's end closes without
// "done", it does what the program's own leave does: the leave line on top of the chat file
// (unless the program wrote it already), the count in the chat log file down by one, and the
// chat file reset when that count is 0; then it removes the record of the place that program
// PID wrote. A file out of reach is left as it is: the keeper shows nothing and asks no one.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "file_hold.h"
#include "line_file.h"
#include "room.h"
#include "room_record.h"
#include "room_text.h"
#include "settings.h"

namespace velodi {
namespace {

constexpr int kProgramFd = 3;

struct Room {
  std::string log;
  std::string chat;
  std::string set_path;
  TextEncoding fallback = TextEncoding::utf8;
  std::string record;
  long program = 0;
  bool line_written = false;  // the program's own leave line is on top
};

// Whether the room file at path can be had for reading now, after the holds' waits.
bool there(const std::string& path) {
  Refusal why{};
  return !path.empty() && FileHold::take(path, HoldMode::read, &why, FileKind::room).has_value();
}

// Follows the program's messages until its end closes; answers whether it ended with "done".
bool follow(Room* room) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(kProgramFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string message = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (message == "done") return true;
      if (message == "line") room->line_written = true;
      if (message == "unline") room->line_written = false;
      if (message.rfind("chat ", 0) == 0) room->chat = message.substr(5);
    }
  }
}

// The program's leave, step by step; a step that fails does not keep the next from running,
// as no one is left to try again.
void leave(const Room& room) {
  if (!there(room.log)) return;
  const bool chat_there = there(room.chat);
  if (chat_there && !room.line_written) {
    try {
      const std::string name = read_setting(room.set_path, kHandleNameLine);
      prepend_line(room.chat, [&](const LineList& transcript) {
        return leave_line(name, room_encoding(transcript, room.fallback));
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velodi2-keeper: %s\n", e.what());
    }
  }
  try {
    if (chat_there) {
      count_down_and_reset(room.chat, room.log);
    } else {
      count_down(room.log);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velodi2-keeper: %s\n", e.what());
    return;  // still counted: the place is still on record
  }
  forget_place(room.record, room.program);
}

}  // namespace
}  // namespace velodi

int main(int argc, char** argv) {
  using namespace velodi;
  if (argc != 7) {
    std::fprintf(stderr, "usage: velodi2-keeper LOG CHAT SET_PATH ENCODING RECORD PID (started by velodi2)\n");
    return 2;
  }
  // The terminal's signals do not reach a session of its own; a SIGTERM meant for the whole
  // desktop session comes before the program's own leave, which then tells "done".
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  Room room;
  room.log = argv[1];
  room.chat = argv[2];
  room.set_path = argv[3];
  room.fallback = std::string(argv[4]) == "cp932" ? TextEncoding::cp932 : TextEncoding::utf8;
  room.record = argv[5];
  room.program = std::stol(argv[6]);
  if (follow(&room)) return 0;
  leave(room);
  return 0;
}
