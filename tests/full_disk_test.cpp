// Posts into a chat file on a full btrfs, a file system that copies on write: there an overwrite
// needs free space as new bytes do (and the file system's own records of the new blocks need
// more, which its free space does not show), so the reservation of the growth does not promise
// that the old lines can be moved, nor put back. The disk is filled to every level of free space
// from none to 4 MiB, in steps of 64 KiB, under rooms of 1,000 and 20,000 lines: after each post
// that fails the file holds every old line (after the next copy's load, which settles what the
// save left), and once space is freed a post gets through. The file system is a real one, made in an image file and
// mounted through a loop device in a mount namespace of its own; the test is skipped, saying
// why, where that cannot be done (not root, no mkfs.btrfs, no loop devices, no mount allowed).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "errors.h"
#include "line_file.h"
#include "line_list.h"
#include "room.h"
#include "sys_io.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The full path of a system program, or nothing.
std::optional<std::string> program(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = folder + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// The exit code of a child that could not make the file system.
constexpr int kSkipped = 77;

// A btrfs of 128 MiB mounted in a folder of its own, unmounted (and its loop device let go) at
// the end. why_not() tells why it could not be had.
class Btrfs {
 public:
  explicit Btrfs(const TempDir& dir) : mount_point_(dir.file("mnt")) {
    const auto mkfs = program("mkfs.btrfs");
    const auto mount = program("mount");
    if (::geteuid() != 0) {
      why_not_ = "mounting a file system needs root";
    } else if (!mkfs || !mount || !program("umount")) {
      why_not_ = "mkfs.btrfs, mount or umount is missing (scripts/deps.sh installs them)";
    } else if (::access("/dev/loop-control", F_OK) != 0) {
      why_not_ = "this machine has no loop devices (/dev/loop-control)";
    }
    if (!why_not_.empty()) return;
    const std::string image = dir.file("btrfs.img");
    write_bytes(image, "");
    if (::truncate(image.c_str(), off_t{128} << 20) != 0 || ::mkdir(mount_point_.c_str(), 0755) != 0) {
      why_not_ = "no room for the image";
      return;
    }
    const test::RunResult made = test::run({*mkfs, "-q", image});
    if (made.exit_code != 0) {
      why_not_ = "mkfs.btrfs failed: " + made.err;
      return;
    }
    const test::RunResult mounted = test::run({*mount, "-o", "loop", image, mount_point_});
    if (mounted.exit_code != 0) {
      why_not_ = "the image cannot be mounted here: " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~Btrfs() {
    if (!mounted_) return;
    // The file system may still be busy for a moment after its last file was closed; in the
    // end it is let go lazily, so that the folder can go.
    const std::string umount = *program("umount");
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (test::run({umount, mount_point_}).exit_code == 0) return;
      ::usleep(100 * 1000);
    }
    test::run({umount, "-l", mount_point_});
  }
  Btrfs(const Btrfs&) = delete;
  Btrfs& operator=(const Btrfs&) = delete;

  const std::string& why_not() const { return why_not_; }
  std::string file(const std::string& name) const { return mount_point_ + "/" + name; }

  // Grows or cuts the file fill until the file system says about free_bytes are free, and
  // answers how many it says are free then.
  std::size_t leave_free(const std::string& fill, std::size_t free_bytes) const {
    const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    const std::string block(1 << 20, 'f');
    std::size_t now = 0;
    for (int round = 0; round < 6; ++round) {
      ::syncfs(fd);
      struct statvfs vfs {};
      struct stat st {};
      if (::fstatvfs(fd, &vfs) != 0 || ::fstat(fd, &st) != 0) break;
      now = static_cast<std::size_t>(vfs.f_bavail) * vfs.f_frsize;
      constexpr std::size_t kClose = 16 * 1024;
      if (now > free_bytes + kClose) {
        std::size_t more = now - free_bytes;
        off_t at = st.st_size;
        while (more > 0) {
          const std::size_t n = std::min(more, block.size());
          const ssize_t written = ::pwrite(fd, block.data(), n, at);
          if (written <= 0) break;
          more -= static_cast<std::size_t>(written);
          at += written;
        }
      } else if (now + kClose < free_bytes) {
        const off_t less = static_cast<off_t>(free_bytes - now);
        if (::ftruncate(fd, std::max<off_t>(0, st.st_size - less)) != 0) break;
      } else {
        break;
      }
    }
    ::close(fd);
    return now;
  }

 private:
  std::string mount_point_;
  std::string why_not_;
  bool mounted_ = false;
};

// fstatfs(2) as a file system that overstates its free space answers it (btrfs does not count
// the space its records of new blocks take): as much free as the whole disk, so that a save that
// checks the space goes on and meets the full disk in its writes.
int overstating_fstatfs(int fd, struct statfs* buf) {
  const int answer = sys_io::real_fstatfs(fd, buf);
  if (answer == 0) buf->f_bavail = buf->f_bfree = buf->f_blocks;
  return answer;
}

// A file system that cannot share blocks between files.
int no_clone(int, int, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

// How the file system answers the save: as it is, overstating its free space, and overstating
// it without sharing blocks (so the journal's old bytes take space of their own, and a failed
// save cannot clone them back).
enum class Answers { as_it_is, overstated, overstated_without_clones };

// A chat file of count lines, the oldest line last.
std::string chat_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "user" + std::to_string(i % 7) + " >message " + std::to_string(i) + "\r\n";
  }
  return text + std::string(kRoomBanner) + "\r\n";
}

// How many lines of before stand in now, in order.
std::size_t old_lines_kept(const std::string& before, const std::string& now) {
  const LineList old_lines = LineList::from_bytes(std::string(before));
  const LineList lines = LineList::from_bytes(std::string(now));
  std::size_t next = 0;
  for (std::size_t i = 0; i < lines.size() && next < old_lines.size(); ++i) {
    if (lines.item(i) == old_lines.item(next)) ++next;
  }
  return next;
}

// Posts into the rooms, each on a disk filled to each level of free space; answers what went
// wrong (empty: nothing), and adds to *figures what happened.
std::string post_into_full_disks(const Btrfs& btrfs, std::string* figures) {
  const std::string chat = btrfs.file("chat.txt");
  const std::string fill = btrfs.file("fill");
  std::string wrong;
  const std::pair<Answers, int> sweeps[] = {
      {Answers::as_it_is, 1000},   {Answers::as_it_is, 20000},
      {Answers::overstated, 1000}, {Answers::overstated, 20000},
      {Answers::overstated_without_clones, 1000}, {Answers::overstated_without_clones, 20000}};
  for (const auto& [answers, lines] : sweeps) {
    const bool overstated = answers != Answers::as_it_is;
    const std::string how = answers == Answers::as_it_is     ? ""
                            : answers == Answers::overstated ? "free space overstated, "
                                                             : "free space overstated, no clones, ";
    const std::string before = chat_lines(lines);
    const std::string after = "taro >hi\r\n" + before + "\r\n";
    const std::size_t old_lines = LineList::from_bytes(std::string(before)).size();
    int failed = 0;
    int through = 0;
    std::size_t fewest_kept = old_lines;
    for (std::size_t free_kib = 0; free_kib <= 4096; free_kib += 64) {
      ::unlink(chat.c_str());
      ::unlink((chat + ".journal").c_str());
      write_bytes(chat, before);
      const std::size_t free_now = btrfs.leave_free(fill, free_kib * 1024);
      const std::string what = std::to_string(lines) + " lines, " + std::to_string(free_kib) + " KiB free (" +
                               std::to_string(free_now / 1024) + " KiB said; " + how + "): ";
      std::string message;
      if (overstated) sys_io::fstatfs_fn = overstating_fstatfs;
      if (answers == Answers::overstated_without_clones) sys_io::clone_fn = no_clone;
      try {
        post(chat, "taro", "hi");
      } catch (const FileError& e) {
        message = e.what();
      }
      sys_io::restore();
      if (message.empty()) {
        ++through;
        if (read_bytes(chat) != after) wrong += what + "the post's bytes are not the old file under the new line\n";
        continue;
      }
      ++failed;
      if (message != "ストリームへの書き込みエラー") wrong += what + "the error " + message + "\n";
      // Space is freed, and the next copy loads the room: every old line is there, whole.
      btrfs.leave_free(fill, 16 << 20);
      try {
        load(chat, FileKind::room);
      } catch (const FileError& e) {
        wrong += what + "the next load failed: " + e.what() + "\n";
      }
      const std::string now = read_bytes(chat);
      const std::size_t kept = old_lines_kept(before, now);
      fewest_kept = std::min(fewest_kept, kept);
      if (now != before) {
        wrong += what + "the file changed (" + std::to_string(now.size()) + " bytes, was " +
                 std::to_string(before.size()) + "; " + std::to_string(kept) + " of " + std::to_string(old_lines) +
                 " old lines kept)\n";
      }
      // And a post goes through now.
      try {
        post(chat, "taro", "hi");
        if (read_bytes(chat) != after) wrong += what + "the post after freeing space wrote other bytes\n";
      } catch (const FileError& e) {
        wrong += what + "the post after freeing space failed: " + e.what() + "\n";
      }
    }
    *figures += how + std::to_string(lines) + " lines: " + std::to_string(failed) + " posts failed, " +
                std::to_string(through) + " got through; fewest old lines kept after a failure: " +
                std::to_string(fewest_kept) + " of " + std::to_string(old_lines) + "\n";
    if (failed == 0) wrong += std::to_string(lines) + " lines: no post failed, the disk was never full\n";
    ::unlink(fill.c_str());
  }
  return wrong;
}

TEST(FullDisk, APostIntoABtrfsFullToAnyLevelKeepsEveryOldLine) {
  TempDir dir;
  // The file system is mounted in a child with a mount namespace of its own, so that it is
  // seen by no other process and goes away with the child however the child ends.
  int said[2] = {-1, -1};
  ASSERT_EQ(::pipe(said), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(said[0]);
    const auto tell = [&](const std::string& text, int code) {
      (void)!::write(said[1], text.data(), text.size());
      std::_Exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      tell("no mount namespace of its own can be had here", kSkipped);
    }
    std::string wrong;
    {
      const Btrfs btrfs(dir);
      if (!btrfs.why_not().empty()) tell(btrfs.why_not(), kSkipped);
      std::string figures;
      wrong = post_into_full_disks(btrfs, &figures);
      std::cout << figures << std::flush;
    }
    tell(wrong, wrong.empty() ? 0 : 1);
  }
  ::close(said[1]);
  std::string told;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<std::size_t>(n));
  ::close(said[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by a signal";
  if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "no btrfs to fill: " << told;
  EXPECT_EQ(WEXITSTATUS(status), 0) << told;
}

}  // namespace
}  // namespace velodi
