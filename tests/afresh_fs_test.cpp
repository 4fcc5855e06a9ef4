// The room's saves on a real FUSE mount that opens files as GNOME's share client does and that
// fills up on demand (tests/afresh_fs): roomtool posts through the mount, killed in the middle of
// its saves, and cut short by a full disk; what the backing folder holds afterwards is checked
// line by line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "room.h"
#include "test_support.h"

extern char** environ;

namespace velodi {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

constexpr std::string_view kCrlf = "\r\n";

// The longest a mount or an unmount is waited for: far beyond what either takes.
constexpr auto kMountWait = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(20);

// The program named name on PATH; empty when there is none.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Whether the mount table of this process has a mount at mount_point.
bool mounted_at(const std::string& mount_point) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == mount_point) return true;
  }
  return false;
}

// afresh_fs mounted over a backing folder, run in the foreground as a child; unmounted (lazily
// when busy) and ended when the object goes away.
class FuseMount {
 public:
  FuseMount() = default;
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  ~FuseMount() { stop(); }

  // Mounts; answers why it could not, or nothing when the mount is there.
  std::optional<std::string> start(const std::string& program, const std::string& backing, const std::string& mount_point,
                                   const std::string& budget_file, const std::string& log) {
    mount_point_ = mount_point;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv{program, backing, mount_point, "--budget-file=" + budget_file, "-f", "-s"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return "cannot start " + program;
    }
    const auto give_up = std::chrono::steady_clock::now() + kMountWait;
    while (!mounted_at(mount_point)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "afresh_fs could not mount: " + read_bytes(log);
      }
      if (std::chrono::steady_clock::now() > give_up) {
        stop();
        return "the mount did not appear: " + read_bytes(log);
      }
      std::this_thread::sleep_for(kPollStep);
    }
    mounted_ = true;
    return std::nullopt;
  }

  void stop() {
    if (mounted_) {
      unmount();
      mounted_ = false;
    }
    if (pid_ <= 0) return;
    // Once unmounted the file system ends by itself; one that does not is killed.
    const auto give_up = std::chrono::steady_clock::now() + kMountWait;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    pid_ = -1;
  }

 private:
  void unmount() const {
    if (::geteuid() == 0) {
      if (::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
      return;
    }
    const std::string fusermount = on_path("fusermount3");
    if (test::run({fusermount, "-u", mount_point_}).exit_code != 0) test::run({fusermount, "-u", "-z", mount_point_});
  }

  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string mount_point_;
};

// The room banner as the chat file's last line.
std::string banner_line() { return std::string(kRoomBanner) + std::string(kCrlf); }

// The entry line a post of text as handle writes.
std::string entry(std::string_view handle, std::string_view text) {
  return std::string(handle) + std::string(kEntryMark) + std::string(text) + std::string(kCrlf);
}

// What the chat file holds after a post of text as handle into a chat file that held old: the
// new line on top, the old bytes, then the empty line that every save appends.
std::string posted(const std::string& old, std::string_view handle, std::string_view text) {
  return entry(handle, text) + old + std::string(kCrlf);
}

// A room of count lines of varied lengths, each unique, the banner last.
std::string big_room(std::mt19937_64& random, int count) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<int> length(0, 56);
  std::uniform_int_distribution<std::size_t> letter(0, kLetters.size() - 1);
  std::string room;
  for (int i = 0; i < count; ++i) {
    std::string text = std::to_string(i) + ":";
    for (int n = length(random); n > 0; --n) text += kLetters[letter(random)];
    room += entry("user" + std::to_string(i % 97), text);
  }
  return room + banner_line();
}

// The lines of a chat file, each with its CR LF; a last piece without one is a cut line.
std::vector<std::string_view> lines_of(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find(kCrlf);
    const std::size_t length = end == std::string_view::npos ? bytes.size() : end + kCrlf.size();
    lines.push_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return lines;
}

// Checks that every line of before stands in after, whole and in the same order, that every
// other line of after is one that may_add allows, and that after holds no NUL byte. Answers
// what is wrong, or an empty text.
template <typename MayAdd>
std::string lines_kept(const std::string& before, const std::string& after, MayAdd may_add) {
  if (const std::size_t nul = after.find('\0'); nul != std::string::npos) {
    return "a NUL byte at offset " + std::to_string(nul);
  }
  const std::vector<std::string_view> old_lines = lines_of(before);
  const std::vector<std::string_view> new_lines = lines_of(after);
  std::size_t next_old = 0;
  for (std::size_t i = 0; i < new_lines.size(); ++i) {
    const std::string_view line = new_lines[i];
    if (next_old < old_lines.size() && line == old_lines[next_old]) {
      ++next_old;
    } else if (!may_add(line)) {
      return "line " + std::to_string(i) + " is neither the next old line (" + std::to_string(next_old) +
             ") nor a new one: \"" + std::string(line.substr(0, 80)) + "\"";
    }
  }
  if (next_old < old_lines.size()) {
    return "old line " + std::to_string(next_old) + " of " + std::to_string(old_lines.size()) +
           " is missing: \"" + std::string(old_lines[next_old].substr(0, 80)) + "\"";
  }
  return {};
}

std::string journal_of(const std::string& chat_path) { return chat_path + ".journal"; }

// What a chat file's bytes hold, for a failure's message.
std::string described(const std::string& bytes) {
  const std::vector<std::string_view> lines = lines_of(bytes);
  bool banner = false;
  for (const std::string_view line : lines) banner = banner || line == banner_line();
  std::ostringstream s;
  s << bytes.size() << " bytes, " << lines.size() << " lines, the banner " << (banner ? "there" : "missing")
    << ", the last line " << (bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, kCrlf) == 0 ? "whole" : "cut");
  return s.str();
}

// Whether a journal stands beside the chat file, for a failure's message.
std::string journal_state(const std::string& chat_path) {
  return std::string("a journal ") + (test::exists(journal_of(chat_path)) ? "is left" : "is not there");
}

// Whether the room's lock file stands beside the chat file, for a failure's message.
std::string lock_state(const std::string& chat_path) {
  const std::string lock = chat_path + ".lock";
  if (!test::exists(lock)) return "no lock file";
  return "a lock file of " + std::to_string(fs::file_size(lock)) + " bytes";
}

class AfreshFs : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef AFRESH_FS_PATH
    GTEST_SKIP() << "afresh_fs was not built: pkg-config found no fuse3 (libfuse3-dev)";
#else
    if (::geteuid() != 0 && on_path("fusermount3").empty()) {
      GTEST_SKIP() << "not root and no fusermount3 on PATH: FUSE cannot be mounted";
    }
    if (!test::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse: FUSE cannot be mounted";
    backing_ = dir_.file("backing");
    mount_point_ = dir_.file("mount");
    budget_file_ = dir_.file("budget");
    fs::create_directory(backing_);
    fs::create_directory(mount_point_);
    mount_point_ = fs::canonical(mount_point_).string();
    const auto failed = mount_.start(AFRESH_FS_PATH, backing_, mount_point_, budget_file_, dir_.file("afresh_fs.log"));
    if (failed) GTEST_SKIP() << *failed;
#endif
  }

  void TearDown() override { mount_.stop(); }

  // The path of a file of the mount, and of the same file in the backing folder.
  std::string on_mount(const std::string& name) const { return mount_point_ + "/" + name; }
  std::string in_backing(const std::string& name) const { return backing_ + "/" + name; }

  // Lets the writes of the mount use bytes more bytes from now on; nothing for no limit. The
  // file is replaced whole, so the mount sees each change.
  void set_budget(std::optional<std::uint64_t> bytes) const {
    const std::string next = budget_file_ + ".next";
    write_bytes(next, bytes ? std::to_string(*bytes) : "-");
    fs::rename(next, budget_file_);
  }

  test::RunResult post(const std::string& chat, std::string_view handle, std::string_view text) const {
    return test::run({test::roomtool(), "post", chat, std::string(handle), std::string(text)});
  }

  test::RunResult load(const std::string& chat) const { return test::run({test::roomtool(), "load", chat}); }

  TempDir dir_;
  std::string backing_;
  std::string mount_point_;
  std::string budget_file_;
  FuseMount mount_;  // last: unmounted before the folders go
};

TEST_F(AfreshFs, OpensAreRefusedAsTheShareClientRefusesThem) {
  struct Case {
    const char* name;
    int flags;
    int error;  // 0 when the open is let through
  };
  const Case cases[] = {
      {"reading", O_RDONLY, 0},
      {"reading and writing", O_RDWR, EOPNOTSUPP},
      {"reading and writing, truncating", O_RDWR | O_TRUNC, EOPNOTSUPP},
      {"reading and writing, creating", O_RDWR | O_CREAT, EOPNOTSUPP},
      {"writing in place", O_WRONLY, EOPNOTSUPP},
      {"writing in place, creating", O_WRONLY | O_CREAT, EOPNOTSUPP},
      {"writing, truncating", O_WRONLY | O_TRUNC, 0},
      {"writing, appending", O_WRONLY | O_APPEND, 0},
      {"creating exclusively", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
  };
  const std::string old = "old bytes\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(in_backing("f"), old);
    const int fd = ::open(on_mount("f").c_str(), c.flags | O_CLOEXEC, 0644);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << std::strerror(err);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(err, c.error) << std::strerror(err);
    }
    // A refused open leaves the file as it was, a truncating one empties it.
    const bool emptied = fd >= 0 && (c.flags & O_TRUNC) != 0;
    EXPECT_EQ(read_bytes(in_backing("f")), emptied ? std::string() : old);
  }
  // A file that is not there yet is created whatever it is opened for.
  for (const int flags : {O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_EXCL}) {
    fs::remove(in_backing("new"));
    const int fd = ::open(on_mount("new").c_str(), flags | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << "flags " << flags << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(test::exists(in_backing("new")));
  }
}

TEST_F(AfreshFs, OpenFileDescriptionLocksKeepOthersOut) {
  write_bytes(in_backing("f"), "x");
  const int holder = ::open(on_mount("f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int other = ::open(on_mount("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_GE(other, 0) << std::strerror(errno);
  flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(holder, F_OFD_SETLK, &whole), 0) << std::strerror(errno);
  flock asked{};
  asked.l_type = F_RDLCK;
  asked.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(other, F_OFD_SETLK, &asked), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << std::strerror(errno);
  ::close(holder);
  // The holder's close lets go.
  EXPECT_EQ(::fcntl(other, F_OFD_SETLK, &asked), 0) << std::strerror(errno);
  ::close(other);
}

TEST_F(AfreshFs, WritesStopWhereTheBudgetEnds) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> budget;
    std::size_t first;   // bytes asked for by a first write, then a second of the same size
    long first_answer;   // what each answers: a count, or -1 for ENOSPC
    long second_answer;
  };
  const Case cases[] = {
      {"no limit", std::nullopt, 300000, 300000, 300000},
      {"nothing left", 0, 10, -1, -1},
      {"room for one and a half writes", 15, 10, 10, 5},
      {"room for exactly one write", 10, 10, 10, -1},
      {"room for many writes", 1000000, 200000, 200000, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_budget(c.budget);
    const int fd = ::open(on_mount("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string bytes(c.first, 'b');
    std::string expected;
    for (const long answer : {c.first_answer, c.second_answer}) {
      errno = 0;
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      EXPECT_EQ(n, answer);
      if (answer < 0) {
        EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
      }
      if (n > 0) expected.append(static_cast<std::size_t>(n), 'b');
    }
    ::close(fd);
    EXPECT_EQ(read_bytes(in_backing("f")), expected);
  }
  set_budget(std::nullopt);
}

TEST_F(AfreshFs, PostThroughTheMountWritesWhatAPlainFolderGets) {
  std::mt19937_64 random(7);
  struct Case {
    const char* name;
    std::string room;
  };
  const Case cases[] = {
      {"the banner alone", banner_line()},
      {"a few lines", entry("hanako", "good morning") + entry("jiro", "") + banner_line()},
      {"forty thousand lines", big_room(random, 40000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir plain;
    write_bytes(plain.file("chat"), c.room);
    write_bytes(in_backing("chat"), c.room);
    const test::RunResult on_plain = post(plain.file("chat"), "taro", "hello there");
    ASSERT_EQ(on_plain.exit_code, 0) << on_plain.err;
    const std::string expected = read_bytes(plain.file("chat"));
    EXPECT_EQ(expected, posted(c.room, "taro", "hello there"));
    const test::RunResult through = post(on_mount("chat"), "taro", "hello there");
    ASSERT_EQ(through.exit_code, 0) << through.err;
    const std::string got = read_bytes(in_backing("chat"));
    EXPECT_TRUE(got == expected) << "the mount's chat file: " << described(got) << ", "
                                 << journal_state(in_backing("chat")) << "; a plain folder's: " << described(expected);
    // A save that got through leaves no journal behind.
    EXPECT_FALSE(test::exists(journal_of(in_backing("chat"))));
  }
}

// The seed of a test's random choices: AFRESH_FS_SEED when set, to repeat a run, else a new one.
std::uint64_t seed() {
  if (const char* given = std::getenv("AFRESH_FS_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

TEST_F(AfreshFs, PostsKilledAtRandomPointsOfTheirSavesKeepEveryOldLine) {
  const std::uint64_t the_seed = seed();
  SCOPED_TRACE("seed " + std::to_string(the_seed) + " (AFRESH_FS_SEED repeats it)");
  std::mt19937_64 random(the_seed);
  const std::string chat = on_mount("chat");
  const std::string backing_chat = in_backing("chat");
  write_bytes(backing_chat, big_room(random, 40000));

  // How long a post takes here: the kills fall anywhere between its start and its end.
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < 3; ++i) {
    const std::string before = read_bytes(backing_chat);
    const auto start = std::chrono::steady_clock::now();
    const test::RunResult r = post(chat, "taro", "measure" + std::to_string(i));
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(read_bytes(backing_chat), posted(before, "taro", "measure" + std::to_string(i)));
  }
  const long longest_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(longest).count());
  std::uniform_int_distribution<long> pause_us(0, longest_us);

  // Under the thread sanitizer every post through the file system takes many times as long:
  // fewer rounds there keep the test within its time; the other builds make all hundred.
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 20;
#else
  constexpr int kRounds = 100;
#endif
  int finished = 0;
  std::string previous = "none";  // how the round before went, for a failure's message
  for (int round = 0; round < kRounds; ++round) {
    const std::string before = read_bytes(backing_chat);
    const long pause = pause_us(random);
    int exit_code = -1;
    {
      test::Child child({test::roomtool(), "post", chat, "taro", "line" + std::to_string(round)});
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
      ::kill(child.pid(), SIGKILL);
      exit_code = child.wait();
    }
    if (exit_code == 0) ++finished;
    const std::string ending = exit_code == 0    ? "had finished"
                               : exit_code == -1 ? "was killed"
                                                 : "failed with exit code " + std::to_string(exit_code);
    const std::string left_by_kill = journal_state(backing_chat) + ", " + lock_state(backing_chat);
    // A post killed between making the room's lock file and writing its owner's lines leaves it
    // empty, and such a lock is broken only once it is kLease old: until then every post waits
    // for it and gives up, and the rounds would save nothing. No copy runs now but the one
    // killed, so the test breaks it at once.
    const std::string lock = backing_chat + ".lock";
    if (test::exists(lock) && fs::file_size(lock) == 0) fs::remove(lock);
    const std::string cut = read_bytes(backing_chat);
    // The next copy: a load settles what the cut save left behind.
    const test::RunResult loaded = load(chat);
    const std::string after = read_bytes(backing_chat);
    // A line that a post of this test wrote, whole, or the empty line that a save appends.
    const auto may_add = [round](std::string_view line) {
      if (line == kCrlf) return true;
      for (int k = 0; k <= round; ++k) {
        if (line == entry("taro", "line" + std::to_string(k))) return true;
      }
      return false;
    };
    const std::string fault = lines_kept(before, after, may_add);
    const std::string situation = "round " + std::to_string(round) + " of " + std::to_string(kRounds) +
                                  ", killed after " + std::to_string(pause) + " us (a post takes up to " +
                                  std::to_string(longest_us) + " us), the post " + ending + "; before: " + described(before) +
                                  "; after the kill: " + described(cut) + ", " + left_by_kill +
                                  "; after the load: " + described(after) + ", " + journal_state(backing_chat) +
                                  "; the round before: " + previous;
    ASSERT_EQ(loaded.exit_code, 0) << situation << "; the load said: " << loaded.err;
    ASSERT_EQ(fault, "") << situation;
    // The load has settled the cut save: nothing is left for a later copy to roll back, which
    // could take away a line that this round saw in the file.
    ASSERT_FALSE(test::exists(journal_of(backing_chat))) << situation;
    previous = "the post " + ending + ", after the kill " +
               left_by_kill + ", after the load " + journal_state(backing_chat);
  }
  std::cout << "[ info     ] seed " << the_seed << ": " << (kRounds - finished) << " of " << kRounds
            << " posts were killed before they ended\n";
}

TEST_F(AfreshFs, AFullDiskLeavesTheOldBytesOrThePostsBytes) {
  std::mt19937_64 random(11);
  const std::string room = big_room(random, 40000);
  const auto size = static_cast<std::int64_t>(room.size());
  enum class Outcome { fails, either, gets_through };
  struct Case {
    const char* name;
    std::int64_t times_size;  // the budget: this many times the chat file's size, plus extra
    std::int64_t extra;
    Outcome expected;
  };
  const Case cases[] = {
      {"no bytes", 0, 0, Outcome::fails},
      {"one byte", 0, 1, Outcome::fails},
      {"one block", 0, 4096, Outcome::fails},
      {"200 KB", 0, 200 * 1024, Outcome::fails},
      // The new content alone is longer than the old.
      {"a bit under the file's size", 1, -4096, Outcome::fails},
      {"a bit over the file's size", 1, 4096, Outcome::either},
      {"twice the file's size", 2, 0, Outcome::either},
      // Enough for a journal of the old bytes and the new content whole.
      {"three times the file's size", 3, 0, Outcome::gets_through},
  };
  const std::string chat = on_mount("chat");
  const std::string backing_chat = in_backing("chat");
  for (const Case& c : cases) {
    const std::int64_t budget = c.times_size * size + c.extra;
    SCOPED_TRACE(std::string(c.name) + ": " + std::to_string(budget) + " bytes for a chat file of " +
                 std::to_string(size));
    // Each case starts from the same room, with nothing left beside it by the one before.
    set_budget(std::nullopt);
    fs::remove(journal_of(backing_chat));
    fs::remove(backing_chat + ".lock");
    write_bytes(backing_chat, room);

    set_budget(static_cast<std::uint64_t>(budget));
    const test::RunResult r = post(chat, "taro", "full");
    set_budget(std::nullopt);
    const std::string left_by_post = journal_state(backing_chat);
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << ": " << r.err;
    // A post that has ended holds the room's lock no more.
    const std::string lock = backing_chat + ".lock";
    EXPECT_FALSE(test::exists(lock)) << "the post left its lock file, holding \""
                                     << (test::exists(lock) ? read_bytes(lock) : std::string()) << "\"";
    if (r.exit_code == 1) {
      EXPECT_NE(r.err, "");
    }
    if (c.expected == Outcome::fails) {
      EXPECT_EQ(r.exit_code, 1);
    }
    if (c.expected == Outcome::gets_through) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }

    const test::RunResult loaded = load(chat);
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    const std::string after = read_bytes(backing_chat);
    const std::string with_post = posted(room, "taro", "full");
    // With room on the disk again, the load has settled what the post left.
    EXPECT_FALSE(test::exists(journal_of(backing_chat))) << "after the load; the post exited " << r.exit_code;
    const std::string state = "the post exited " + std::to_string(r.exit_code) + " (" + r.err +
                              "), after it " + left_by_post + "; after the load: " + described(after) + ", " +
                              journal_state(backing_chat);
    if (r.exit_code == 0) {
      EXPECT_TRUE(after == with_post) << "a post that got through: " << state;
    } else {
      EXPECT_TRUE(after == room || after == with_post) << state;
    }
    const auto only_the_post = [](std::string_view line) { return line == entry("taro", "full") || line == kCrlf; };
    EXPECT_EQ(lines_kept(room, after, only_the_post), "") << state;

    // With room on the disk again, the next post gets through on top of what is there.
    const test::RunResult again = post(chat, "taro", "room again");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    const std::string last = read_bytes(backing_chat);
    EXPECT_TRUE(last == posted(after, "taro", "room again")) << described(last) << ", " << journal_state(backing_chat);
  }
}

}  // namespace
}  // namespace velodi
