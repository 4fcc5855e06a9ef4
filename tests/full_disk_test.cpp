// A post into a chat file on a full btrfs, a file system that copies on write: there an overwrite
// needs free space as new bytes do, so the reservation of the growth does not promise that the
// old lines can be moved, nor put back. The file system is a real one, made in an image file and
// mounted through a loop device; the test is skipped, saying why, where that cannot be done (not
// root, no mkfs.btrfs, no loop devices, no mount allowed).
#include <fcntl.h>
#include <sys/stat.h>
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
    if (mounted_) test::run({*program("umount"), mount_point_});
  }
  Btrfs(const Btrfs&) = delete;
  Btrfs& operator=(const Btrfs&) = delete;

  const std::string& why_not() const { return why_not_; }
  std::string file(const std::string& name) const { return mount_point_ + "/" + name; }

  // Writes the disk full with the file fill, then gives back about free_kib KiB of it, and has
  // the file system count its free space anew.
  void fill_leaving(const std::string& fill, std::size_t free_kib) const {
    const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'f');
    for (const std::size_t size : {block.size(), std::size_t{4096}}) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
      ::fsync(fd);
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::ftruncate(fd, st.st_size - static_cast<off_t>(free_kib * 1024)), 0);
    ::syncfs(fd);
    ::close(fd);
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

TEST(FullDisk, APostIntoAFullBtrfsFailsBeforeItWritesOrGetsThrough) {
  TempDir dir;
  const Btrfs btrfs(dir);
  if (!btrfs.why_not().empty()) GTEST_SKIP() << "no btrfs to fill: " << btrfs.why_not();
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
  for (const auto& c : cases) {
    ::unlink(fill.c_str());
    write_bytes(chat, before);
    btrfs.fill_leaving(fill, c.free_kib);
    std::string message;
    try {
      post(chat, "taro", "hi");
    } catch (const FileError& e) {
      message = e.what();
    }
    const std::string now = read_bytes(chat);
    const std::string what = std::to_string(c.free_kib) + " KiB free";
    // Either the post got through, or it failed with the write error and changed nothing.
    if (message.empty()) {
      EXPECT_TRUE(now == after) << what << ": the post's bytes are not the old file under the new line";
    } else {
      EXPECT_EQ(message, "ストリームへの書き込みエラー") << what;
      EXPECT_EQ(now.find('\0'), std::string::npos) << what;
      EXPECT_TRUE(now == before) << what << ": the file changed (" << now.size() << " bytes, was " << before.size()
                                 << ") and keeps " << (LineList::from_bytes(std::string(now)).size()) << " lines of "
                                 << LineList::from_bytes(std::string(before)).size();
    }
    if (c.must_get_through) {
      EXPECT_EQ(message, "") << what;
    }
    if (c.must_fail) {
      EXPECT_NE(message, "") << what;
    }
  }
}

}  // namespace
}  // namespace velodi
