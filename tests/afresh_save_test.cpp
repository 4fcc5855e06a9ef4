// A share that writes files only afresh, as GNOME's share client (gvfs-fuse) does: it refuses to
// open an existing file for reading and writing (EOPNOTSUPP), or for writing without truncating
// or appending. The room's rules still work there, the holds still keep out copies on this
// machine, and every other error stays as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "file_hold.h"
#include "line_file.h"
#include "room.h"
#include "sys_io.h"
#include "disk_seams.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

int truncating_opens = 0;
bool refuse_truncating_open = false;
int unsupported_for_reading = 0;

// As test::afresh_only_open, counting the truncating opens, refusing them when asked, and
// refusing opens for reading while unsupported_for_reading is set.
int afresh_only_open(const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) == O_RDONLY && unsupported_for_reading > 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if ((flags & O_TRUNC) != 0) {
    ++truncating_opens;
    if (refuse_truncating_open) {
      errno = EACCES;
      return -1;
    }
  }
  return test::afresh_only_open(path, flags, mode);
}

class AfreshShare : public ::testing::Test {
 protected:
  void SetUp() override {
    truncating_opens = 0;
    refuse_truncating_open = false;
    unsupported_for_reading = 0;
    sys_io::open_fn = afresh_only_open;
  }
  void TearDown() override { sys_io::restore(); }
  TempDir dir_;
  std::string chat_ = dir_.file("chat.txt");
  std::string log_ = dir_.file("log.txt");
};

TEST_F(AfreshShare, TheRoomsRulesWriteTheFileWhole) {
  struct {
    const char* what;
    std::function<void(const std::string& chat, const std::string& log)> step;
    std::string chat_after;
    std::string log_after;
  } const cases[] = {
      {"post", [](auto& c, auto&) { post(c, "taro", "hi"); }, "taro >hi\r\nA\r\nB\r\n\r\n", "2\r\n"},
      {"rewrite", [](auto& c, auto&) { rewrite(c); }, "A\r\nB\r\n\r\n", "2\r\n"},
      {"join", [](auto&, auto& l) { join(l); }, "A\r\nB\r\n", "3\r\n"},
      {"leave of one of two", [](auto& c, auto& l) { leave(c, l, "taro"); },
       "taroさんが退室しました\r\nA\r\nB\r\n\r\n", "1\r\n"},
      {"leave of the last",
       [](auto& c, auto& l) {
         count_down(l);
         leave(c, l, "taro");
       },
       "--Velodi2 ChatSystem--\r\n", "0\r\n"},
      {"save", [](auto& c, auto&) { save(LineList::from_bytes("x\r\n"), c, FileKind::room); }, "x\r\n", "2\r\n"},
      {"save of a new file",
       [](auto& c, auto&) {
         ::unlink(c.c_str());
         reset(c);
       },
       "--Velodi2 ChatSystem--\r\n", "2\r\n"},
  };
  for (const auto& c : cases) {
    write_bytes(chat_, "A\r\nB\r\n");
    write_bytes(log_, "2\r\n");
    c.step(chat_, log_);
    EXPECT_EQ(read_bytes(chat_), c.chat_after) << c.what;
    EXPECT_EQ(read_bytes(log_), c.log_after) << c.what;
  }
  EXPECT_GT(truncating_opens, 0);
  write_bytes(chat_, "A\r\n");
  Refusal why{};
  const auto held = FileHold::take(chat_, HoldMode::read_write, &why, FileKind::room);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->writes_afresh());
  std::string bytes;
  EXPECT_EQ(held->read_all(&bytes), ReadEnd::whole);
  EXPECT_EQ(bytes, "A\r\n");
}

TEST_F(AfreshShare, HoldsStillKeepOutCopiesOnThisMachine) {
  write_bytes(chat_, "A\r\n");
  {
    // Another process (with ordinary opens) loading the file: the post sees the lines, and its
    // write is refused as behind any load.
    test::Child loader({test::roomtool(), "hold", chat_, "2", "shared"});
    ASSERT_EQ(loader.read_line(), "held");
    try {
      post(chat_, "taro", "hi");
      ADD_FAILURE() << "the post went through a load's hold";
    } catch (const EFCreateError&) {
    }
    EXPECT_EQ(loader.wait(), 0);
  }
  EXPECT_EQ(read_bytes(chat_), "A\r\n");
  // While this copy holds the file for a read-modify-write, another process's probe is refused.
  Refusal why{};
  auto held = FileHold::take(chat_, HoldMode::read_write, &why, FileKind::room);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(test::run({test::roomtool(), "probe", chat_}).out, "no\n");
  held->release();
  EXPECT_EQ(test::run({test::roomtool(), "probe", chat_}).out, "yes\n");
}

TEST_F(AfreshShare, AWriteThatFailsIsUndoneAsFarAsTheShareLets) {
  // The truncating open refused: nothing was written.
  write_bytes(chat_, "A\r\n");
  refuse_truncating_open = true;
  EXPECT_THROW(post(chat_, "taro", "hi"), EFCreateError);
  EXPECT_EQ(read_bytes(chat_), "A\r\n");
  refuse_truncating_open = false;

  // The first write of the chat file fails: the old bytes are written back the same way.
  static int writes = 0;
  static std::string failing_file;
  writes = 0;
  failing_file = chat_;
  sys_io::pwritev_fn = [](int fd, const iovec* iov, int count, off_t offset) -> ssize_t {
    if (test::path_of(fd) == failing_file && ++writes == 1) {
      errno = EIO;
      return -1;
    }
    return sys_io::real_pwritev(fd, iov, count, offset);
  };
  EXPECT_THROW(post(chat_, "taro", "hi"), EWriteError);
  EXPECT_EQ(read_bytes(chat_), "A\r\n");
  EXPECT_EQ(writes, 2);
  EXPECT_FALSE(test::exists(chat_ + ".journal"));
}

// A client that puts a save in place only after close() has returned, and drops it without a
// word when the server will not replace the file (gvfs-fuse, while another machine's client has
// the file open): the next open after each truncating one finds the old content again, as long
// as drops are left.
// With loses_file, the client loses the file instead (it removed it first, and renaming the new
// content in failed), and refuses to make it anew (the name is still taken for a moment) while
// creates_refused.
int drops_left = 0;
bool loses_file = false;
bool creates_refused = false;
bool truncated = false;
std::string dropped_file;
std::string content_before;

int dropping_open(const char* path, int flags, mode_t mode) {
  if (path == dropped_file && (flags & O_TRUNC) != 0) truncated = true;
  if (path == dropped_file && (flags & O_CREAT) != 0 && creates_refused) {
    errno = EEXIST;
    return -1;
  }
  if (path == dropped_file && (flags & O_TRUNC) == 0 && truncated) {
    truncated = false;
    if (drops_left > 0) {
      --drops_left;
      if (loses_file) {
        ::unlink(dropped_file.c_str());
      } else {
        sys_io::restore();
        write_bytes(dropped_file, content_before);
        sys_io::open_fn = dropping_open;
      }
    }
  }
  return afresh_only_open(path, flags, mode);
}

TEST_F(AfreshShare, ASaveTheShareDroppedIsMadeAgainAndOneItKeepsDroppingFails) {
  struct {
    const char* what;
    int drops;
    bool lose_file;
    bool refuse_creates;
    bool posted;
  } const cases[] = {
      {"dropped once", 1, false, false, true},
      {"dropped a few times", 4, false, false, true},
      {"dropped every time", 1000000, false, false, false},
      {"the file lost once", 1, true, false, true},
      {"the file lost and its name taken past the wait", 1, true, true, false},
  };
  for (const auto& c : cases) {
    content_before = "A\r\nB\r\n";
    write_bytes(chat_, content_before);
    dropped_file = chat_;
    drops_left = c.drops;
    loses_file = c.lose_file;
    creates_refused = c.refuse_creates;
    truncated = false;
    truncating_opens = 0;
    sys_io::open_fn = dropping_open;
    if (c.posted) {
      EXPECT_NO_THROW(post(chat_, "taro", "hi")) << c.what;
      EXPECT_EQ(read_bytes(chat_), "taro >hi\r\nA\r\nB\r\n\r\n") << c.what;
      if (!c.lose_file) {
        EXPECT_EQ(truncating_opens, c.drops + 1) << c.what;
      }
      EXPECT_FALSE(test::exists(chat_ + ".journal")) << c.what;
    } else {
      // Never reported as written: the post fails as behind a hold in the way, and the next
      // look at the room finds it as it was, made again from the journal where it was lost.
      EXPECT_THROW(post(chat_, "taro", "hi"), EFCreateError) << c.what;
      drops_left = 0;
      creates_refused = false;
      EXPECT_EQ(test::exists(chat_), !c.lose_file) << c.what;
      const LineList loaded = load(chat_, FileKind::room);
      EXPECT_EQ(loaded.text(), content_before) << c.what;
      EXPECT_EQ(read_bytes(chat_), content_before) << c.what;
      EXPECT_FALSE(test::exists(chat_ + ".journal")) << c.what << ": settled by the next load";
    }
  }
}

TEST_F(AfreshShare, OtherErrorsStayAsTheyWere) {
  // A missing file is still missing, for a post and for a load.
  EXPECT_THROW(post(chat_, "taro", "hi"), EFOpenError);
  EXPECT_FALSE(test::exists(chat_));
  // A share that refuses even to read the file: a load fails as any load that cannot open.
  write_bytes(chat_, "A\r\n");
  unsupported_for_reading = 1;
  EXPECT_THROW(load(chat_, FileKind::room), EFOpenError);
  EXPECT_FALSE(probe(chat_, FileKind::room));
  EXPECT_THROW(post(chat_, "taro", "hi"), EFOpenError);
  EXPECT_EQ(read_bytes(chat_), "A\r\n");
}

}  // namespace
}  // namespace velodi
