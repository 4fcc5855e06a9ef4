// The lock that keeps copies on other machines out: taken, waited for, let go, broken only when
// its holder is gone (a process that ended here, a lock not written for the lease by the
// server's clock), kept fresh while held, and taken around every change of a room file; each of
// it in both of its forms (a file, a folder), and a lock of the other form is a lock too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "line_file.h"
#include "room.h"
#include "share_lock.h"
#include "sys_io.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::exists;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The lines of a lock file held by host with this pid, boot id and start time.
std::string owner(const std::string& host, pid_t pid, const std::string& boot, const std::string& started) {
  return host + "\n" + std::to_string(pid) + "\n" + boot + "\n" + started + "\n";
}

// This host's name and boot id, as the lock file of this process says them.
std::vector<std::string> own_lines() {
  std::vector<std::string> lines;
  const std::string text = ShareLock::owner_text();
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// The id of a process that has ended (and been reaped).
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The tests run once with the lock made as a file and once as a folder.
class ShareLockTest : public ::testing::TestWithParam<bool> {
 protected:
  ShareLockTest() {
    lock_is_folder = GetParam() ? +[](const std::string&) { return true; } : +[](const std::string&) { return false; };
  }
  ~ShareLockTest() override { lock_is_folder = folder_where_creates_race; }
  static bool folders() { return GetParam(); }
  // Where the owner's lines of the lock at lock_path are, in the form made here.
  static std::string owner_file(const std::string& lock_path) {
    return folders() ? ShareLock::owner_path(lock_path) : lock_path;
  }
  // A lock at lock_path held as these lines say, in the form made here, or in the other one.
  static void write_lock(const std::string& lock_path, const std::string& lines, bool other_form = false) {
    if (folders() != other_form) {
      ASSERT_EQ(::mkdir(lock_path.c_str(), 0777), 0);
      write_bytes(ShareLock::owner_path(lock_path), lines);
    } else {
      write_bytes(lock_path, lines);
    }
  }
  static std::string lock_lines(const std::string& lock_path) { return read_bytes(owner_file(lock_path)); }
};

INSTANTIATE_TEST_SUITE_P(Forms, ShareLockTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) { return row.param ? "folder" : "file"; });

void age(const std::string& path, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

time_t modified(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtime;
}

TEST_P(ShareLockTest, KeepsOthersOutUntilLetGo) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  write_bytes(chat, "A\r\n");
  Refusal why{};
  auto lock = ShareLock::take(chat, &why);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->held());
  EXPECT_EQ(lock_lines(dir.file("chat.txt.lock")).rfind(ShareLock::owner_text(), 0), 0U);

  // Another taker waits about as long as for a hold, then is refused as by a writer's hold.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ShareLock::take(chat, &why));
  EXPECT_EQ(why, Refusal::held_by_writer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  lock->release();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"chat.txt"});
  lock->release();  // twice is nothing
  EXPECT_TRUE(ShareLock::take(chat, &why));
}

TEST_P(ShareLockTest, ALockWhoseHolderIsGoneIsBrokenAndOneStillHeldIsNot) {
  const std::vector<std::string> me = own_lines();
  ASSERT_EQ(me.size(), 4U);
  const std::string& host = me[0];
  const std::string& boot = me[2];
  enum class Form { this_one, folder_without_owner, the_other_one };
  struct {
    const char* what;
    std::string lines;
    int age_seconds;
    bool broken;
    Form form = Form::this_one;
  } const cases[] = {
      {"a process of this host that ended", owner(host, ended_process(), boot, "1"), 0, true},
      {"this process's id, given to a later process", owner(host, ::getpid(), boot, "1"), 0, true},
      {"a process of this host still running", ShareLock::owner_text(), 60, false},
      {"another host, written just now", owner("elsewhere", 4242, "b", "7"), 0, false},
      {"another host, not written for a minute", owner("elsewhere", 4242, "b", "7"), 60, true},
      {"this host before a restart, not written for a minute", owner(host, 4242, "earlier-boot", "7"), 60, true},
      {"this host before a restart, written just now", owner(host, 4242, "earlier-boot", "7"), 0, false},
      {"a lock file still being written", "", 0, false},
      {"an empty lock file from long ago", "", 60, true},
      {"a lock folder whose owner file is not written yet", "", 0, false, Form::folder_without_owner},
      {"a lock folder left without an owner file long ago", "", 60, true, Form::folder_without_owner},
      {"a lock of the other form, its process ended", owner(host, ended_process(), boot, "1"), 0, true,
       Form::the_other_one},
      {"a lock of the other form, another host now", owner("elsewhere", 4242, "b", "7"), 0, false,
       Form::the_other_one},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string chat = dir.file("chat.txt");
    const std::string lock_path = ShareLock::path_for(chat);
    std::string lines_at = owner_file(lock_path);
    if (c.form == Form::this_one) write_lock(lock_path, c.lines);
    if (c.form == Form::folder_without_owner) {
      ASSERT_EQ(::mkdir(lock_path.c_str(), 0777), 0);
    }
    if (c.form == Form::the_other_one) {
      write_lock(lock_path, c.lines, true);
      lines_at = folders() ? lock_path : ShareLock::owner_path(lock_path);
    }
    if (c.age_seconds > 0) age(c.form == Form::folder_without_owner ? lock_path : lines_at, c.age_seconds);
    EXPECT_EQ(ShareLock::stale(lock_path), c.broken) << c.what;
    Refusal why{};
    const auto lock = ShareLock::take(chat, &why);
    EXPECT_EQ(lock.has_value(), c.broken) << c.what;
    if (c.broken) {
      EXPECT_EQ(lock_lines(lock_path).rfind(ShareLock::owner_text(), 0), 0U) << c.what;
    } else if (c.form != Form::folder_without_owner) {
      EXPECT_EQ(read_bytes(lines_at), c.lines) << c.what << ": left as it was";
    }
    // Nothing is left beside the room but the lock itself.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"chat.txt.lock"}) << c.what;
  }
}

// In a folder with the sticky bit, another user's stale lock file cannot be broken: the lock is
// then gone without, rather than keeping every copy out for good.
TEST_P(ShareLockTest, AStaleLockThatCannotBeBrokenIsGoneWithout) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the lock file another user's";
  TempDir dir;
  const std::string shared = dir.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string chat = shared + "/chat.txt";
  const std::vector<std::string> me = own_lines();
  write_lock(ShareLock::path_for(chat), owner(me[0], ended_process(), me[2], "1"));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    Refusal why{};
    const auto lock = ShareLock::take(chat, &why);
    ::_exit(lock && !lock->held() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(exists(ShareLock::path_for(chat))) << "left as it was";
}

TEST_P(ShareLockTest, AHeldLockIsWrittenAgainSoItsAgeTellsItsHolderIsAlive) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  Refusal why{};
  const auto lock = ShareLock::take(chat, &why);
  ASSERT_TRUE(lock && lock->held());
  const std::string lines = owner_file(ShareLock::path_for(chat));
  age(lines, 60);
  const time_t aged = modified(lines);
  std::this_thread::sleep_for(ShareLock::kRefresh * 3);
  EXPECT_GT(modified(lines), aged + 50);
}

// A copy that broke this lock for stale (its holder too slow to write it again) holds it now:
// the change under way writes nothing over what that copy may be writing, and leaves that
// copy's lock where it is.
TEST_P(ShareLockTest, AChangeWhoseLockWasTakenFromUnderItWritesNothing) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  write_bytes(chat, "A\r\n");
  const std::string lines = owner_file(ShareLock::path_for(chat));
  const std::string other = owner("elsewhere", 4242, "b", "7");
  EXPECT_THROW(modify(
                   chat,
                   [&](const LineList&) -> FileContent {
                     write_bytes(lines, other);  // the other copy's take, while this one reads
                     return {"x\r\n"};
                   },
                   FileKind::room),
               EFOpenError);
  EXPECT_EQ(read_bytes(chat), "A\r\n");
  EXPECT_EQ(read_bytes(lines), other);
}

// sshfs tells a name already taken by SFTP's plain failure, which it gives as EPERM, not
// EEXIST: a lock that is there is still a lock in the way.
int taken_says_eperm(const char* path, int flags, mode_t mode) {
  const int fd = sys_io::real_open(path, flags, mode);
  if (fd < 0 && errno == EEXIST) errno = EPERM;
  return fd;
}

TEST_P(ShareLockTest, ALockInTheWayIsOneWhateverErrorTheCreateGives) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  write_bytes(chat, "A\r\n");
  write_lock(ShareLock::path_for(chat), owner("elsewhere", 4242, "b", "7"));
  sys_io::open_fn = taken_says_eperm;
  EXPECT_THROW(post(chat, "taro", "hi"), EFOpenError);
  sys_io::restore();
  EXPECT_EQ(read_bytes(chat), "A\r\n");
}

TEST_P(ShareLockTest, AFolderThatTakesNoFileGivesAnEmptyLock) {
  Refusal why{};
  const auto lock = ShareLock::take("/nonexistent-velodi-folder/chat.txt", &why);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->held());
}

// Copies that each read the count, add one and write it back, under the lock only (no hold):
// none loses another's change.
TEST_P(ShareLockTest, KeepsReadModifyWritesApart) {
  TempDir dir;
  const std::string count = dir.file("count.txt");
  write_bytes(count, "0");
  constexpr int kCopies = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> copies;
  for (int c = 0; c < kCopies; ++c) {
    copies.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        Refusal why{};
        std::optional<ShareLock> lock;
        while (!(lock = ShareLock::take(count, &why))) {
        }
        const int n = std::stoi(read_bytes(count));
        write_bytes(count, std::to_string(n + 1));
      }
    });
  }
  for (auto& t : copies) t.join();
  EXPECT_EQ(read_bytes(count), std::to_string(kCopies * kRounds));
  EXPECT_FALSE(exists(ShareLock::path_for(count)));
}

// Every change of a room file takes its lock: a lock another host holds keeps posts, joins and
// resets out (each fails as with a hold in the way, the file untouched), and a stale one is
// broken by the next change, which leaves no lock file behind.
TEST_P(ShareLockTest, EveryChangeOfARoomFileTakesItsLock) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  const std::string log = dir.file("log.txt");
  write_bytes(chat, "A\r\n");
  write_bytes(log, "1\r\n");
  write_lock(ShareLock::path_for(chat), owner("elsewhere", 4242, "b", "7"));
  write_lock(ShareLock::path_for(log), owner("elsewhere", 4242, "b", "7"));
  // Written again before each step, as its holder would: each step waits out the wait, and
  // together they outlast the lease.
  const auto alive = [&] {
    write_bytes(owner_file(ShareLock::path_for(chat)), owner("elsewhere", 4242, "b", "7"));
    write_bytes(owner_file(ShareLock::path_for(log)), owner("elsewhere", 4242, "b", "7"));
  };
  // The second look at a load that seems to have lost lines takes it (a load goes without).
  EXPECT_THROW(load_afresh(chat), EFOpenError);
  alive();
  EXPECT_THROW(post(chat, "taro", "hi"), EFOpenError);
  alive();
  EXPECT_THROW(reset(chat), EFCreateError);
  alive();
  EXPECT_THROW(join(log), EFOpenError);
  EXPECT_EQ(read_bytes(chat), "A\r\n");
  EXPECT_EQ(read_bytes(log), "1\r\n");
  // A load goes without it.
  EXPECT_EQ(load(chat, FileKind::room).item(0), "A");

  age(owner_file(ShareLock::path_for(chat)), 60);
  age(owner_file(ShareLock::path_for(log)), 60);
  post(chat, "taro", "hi");
  EXPECT_EQ(join(log), 2);
  EXPECT_EQ(read_bytes(chat), "taro >hi\r\nA\r\n\r\n");
  EXPECT_EQ(load_afresh(chat).text(), "taro >hi\r\nA\r\n\r\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"chat.txt", "log.txt"}));
  // The settings beside the program take none.
  write_bytes(dir.file("set.dat"), "\r\n\r\n\r\n");
  write_lock(ShareLock::path_for(dir.file("set.dat")), owner("elsewhere", 4242, "b", "7"));
  EXPECT_NO_THROW(save(LineList::from_bytes("a\r\nb\r\nc\r\n"), dir.file("set.dat")));
}

}  // namespace
}  // namespace velodi
