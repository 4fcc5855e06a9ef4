// A post into a chat file on a full btrfs, a file system that copies on write: there an overwrite
// needs free space as new bytes do, so the reservation of the growth does not promise that the
// old lines can be moved, nor put back. The file system is a real one, made in an image file and
// mounted through a loop device in a mount namespace of its own; the test is skipped, saying
// why, where that cannot be done (not root, no mkfs.btrfs, no loop devices, no mount allowed).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "errors.h"
#include "line_list.h"
#include "room.h"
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

  // Writes the disk full with the file fill, then gives back about free_kib KiB of it, and has
  // the file system count its free space anew. Answers whether it could.
  bool fill_leaving(const std::string& fill, std::size_t free_kib) const {
    const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(1 << 20, 'f');
    for (const std::size_t size : {block.size(), std::size_t{4096}}) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
      ::fsync(fd);
    }
    struct stat st {};
    const bool given_back =
        ::fstat(fd, &st) == 0 && ::ftruncate(fd, st.st_size - static_cast<off_t>(free_kib * 1024)) == 0;
    ::syncfs(fd);
    ::close(fd);
    return given_back;
  }

 private:
  std::string mount_point_;
  std::string why_not_;
  bool mounted_ = false;
};

// A chat file of about a quarter of a megabyte, the oldest line last.
std::string chat_lines() {
  std::string text;
  for (int i = 0; i < 4650; ++i) {
    text += "user" + std::to_string(i % 7) + " >message number " + std::to_string(i) + " " +
            std::string(static_cast<std::size_t>(i % 60), 'x') + "\r\n";
  }
  return text + std::string(kRoomBanner) + "\r\n";
}

// The posts of the cases below, each into a disk filled up to about the free space it gives;
// answers what went wrong (empty: nothing).
std::string post_into_full_disks(const Btrfs& btrfs) {
  const std::string chat = btrfs.file("chat.txt");
  const std::string fill = btrfs.file("fill");
  const std::string before = chat_lines();
  const std::string after = "taro >hi\r\n" + before + "\r\n";
  // Freed: less than a block, less than the file, about the file, and plenty.
  struct {
    std::size_t free_kib;
    bool must_get_through;
    bool must_fail;
  } const cases[] = {{8, false, true}, {64, false, false}, {256, false, false}, {8192, true, false}};
  std::string wrong;
  for (const auto& c : cases) {
    ::unlink(fill.c_str());
    write_bytes(chat, before);
    const std::string what = std::to_string(c.free_kib) + " KiB free: ";
    if (!btrfs.fill_leaving(fill, c.free_kib)) {
      wrong += what + "the disk could not be filled\n";
      continue;
    }
    std::string message;
    try {
      post(chat, "taro", "hi");
    } catch (const FileError& e) {
      message = e.what();
    }
    const std::string now = read_bytes(chat);
    // Either the post got through, or it failed with the write error and changed nothing.
    if (message.empty() && now != after) wrong += what + "the post's bytes are not the old file under the new line\n";
    if (!message.empty() && message != "ストリームへの書き込みエラー") wrong += what + "the error " + message + "\n";
    if (!message.empty() && now != before) {
      wrong += what + "the file changed (" + std::to_string(now.size()) + " bytes, was " +
               std::to_string(before.size()) + ", " + std::to_string(LineList::from_bytes(std::string(now)).size()) +
               " lines of " + std::to_string(LineList::from_bytes(std::string(before)).size()) + ", " +
               (now.find('\0') == std::string::npos ? "no" : "a") + " NUL byte)\n";
    }
    if (c.must_get_through && !message.empty()) wrong += what + "the post failed\n";
    if (c.must_fail && message.empty()) wrong += what + "the post got through\n";
  }
  return wrong;
}

TEST(FullDisk, APostIntoAFullBtrfsFailsBeforeItWritesOrGetsThrough) {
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
      wrong = post_into_full_disks(btrfs);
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
