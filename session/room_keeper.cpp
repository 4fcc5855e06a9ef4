#include "room_keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "settings.h"

extern char** environ;

namespace velodi::session {

namespace {

// The descriptor the keeper finds its end of the socket pair at.
constexpr int kKeeperFd = 3;

std::string found_keeper() {
  std::string folder;
  try {
    folder = program_folder();
  } catch (const std::exception&) {
    return {};  // no /proc: no keeper
  }
  for (const std::string& candidate : {folder + "velodi2-keeper", folder + "../libexec/velodi2/velodi2-keeper"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

const char* encoding_word(TextEncoding encoding) { return encoding == TextEncoding::cp932 ? "cp932" : "utf8"; }

}  // namespace

std::string& keeper_program() {
  static std::string path = found_keeper();
  return path;
}

std::unique_ptr<RoomKeeper> RoomKeeper::start(const Room& room) {
  const std::string program = keeper_program();
  if (program.empty()) return nullptr;
  // A pair of sockets rather than a pipe, so that telling a keeper that is gone fails without
  // a SIGPIPE; either end closed reads as the end of the stream, as a pipe's would.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The keeper's end becomes its fd 3 (dup2 clears close-on-exec there); nothing else of this
  // program goes along, its own end least of all.
  posix_spawn_file_actions_adddup2(&actions, ends[0], kKeeperFd);
  // Nor what this program inherited without close-on-exec (a session bus launcher's pipe, say),
  // which the keeper would hold open past the program's end.
  posix_spawn_file_actions_addclosefrom_np(&actions, kKeeperFd + 1);
  // A session of its own: a hang-up or Ctrl+C at the terminal that started the program, or the
  // end of its process group, does not take the keeper with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const std::string parent = std::to_string(::getpid());
  std::vector<std::string> words{program,  room.log, room.chat, room.set_path, encoding_word(room.fallback),
                                 room.record, parent};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[0]);
  if (failed != 0) {
    ::close(ends[1]);
    return nullptr;
  }
  // The keeper is not this program's child to wait for: it ends after the program, or on "done";
  // a thread reaps it so that it leaves no zombie behind while the program runs on.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return std::unique_ptr<RoomKeeper>(new RoomKeeper(pid, ends[1], room.chat));
}

RoomKeeper::RoomKeeper(int pid, int pipe, std::string chat) : pid_(pid), pipe_(pipe), chat_(std::move(chat)) {}

RoomKeeper::~RoomKeeper() {
  if (pipe_ >= 0) ::close(pipe_);
}

void RoomKeeper::let_go() {
  tell("done");
  const std::lock_guard lock(mutex_);
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
}

void RoomKeeper::chat_is(const std::string& chat) {
  // Told only when it changes: the refresh names the same file every second, and an idle
  // keeper is woken by nothing.
  {
    const std::lock_guard lock(mutex_);
    if (chat == chat_) return;
    chat_ = chat;
  }
  tell("chat " + chat);
}

void RoomKeeper::line_written() { tell("line"); }

void RoomKeeper::line_taken_back() { tell("unline"); }

void RoomKeeper::tell(const std::string& message) {
  const std::lock_guard lock(mutex_);
  if (pipe_ < 0) return;
  const std::string text = message + "\n";
  // A keeper that is gone cannot be told, and telling it must not end the program.
  const ssize_t n = ::send(pipe_, text.data(), text.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(text.size())) {
    ::close(pipe_);
    pipe_ = -1;
  }
}

}  // namespace velodi::session
