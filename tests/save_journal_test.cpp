// The journal a save keeps beside a room file on a disk that does not overwrite in place, as the
// next copy finds it: applied only to a state that its save could have left, never over a save
// by a copy that knows nothing of journals, never when it was itself cut while written, and
// never written or read through a link planted in its place.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "disk_seams.h"
#include "errors.h"
#include "file_hold.h"
#include "journal_file.h"
#include "line_file.h"
#include "room.h"
#include "save_journal.h"
#include "sys_io.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// A chat file of count lines, the oldest last.
std::string room_of(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "user" + std::to_string(i % 5) + " >line " + std::to_string(i) + "\r\n";
  return text + std::string(kRoomBanner) + "\r\n";
}

class SaveJournal : public ::testing::Test {
 protected:
  void SetUp() override { sys_io::fstatfs_fn = test::copy_on_write_fstatfs; }
  void TearDown() override { sys_io::restore(); }

  // Writes the journal of a post of line on top of old, as a save would before its first write.
  void journal_post(const std::string& old, const std::string& line) {
    write_bytes(chat_, old);
    const int fd = ::open(chat_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_journal(journal_, fd, journal_facts({line, old}, old.size(), old.size(), false), old);
    ::close(fd);
  }

  TempDir dir_;
  std::string chat_ = dir_.file("chat.txt");
  std::string journal_ = journal_path(chat_);
};

TEST_F(SaveJournal, IsAppliedOnlyToAStateItsSaveCouldHaveLeft) {
  const std::string line = "taro >hi\r\n";
  const std::string windows_line = "hanako >konnichiwa\r\n";
  // A post cut in the middle of its backward writes: the new content's end written, from byte
  // `at` on; below it the old bytes. Then what another copy may have written since.
  struct Case {
    const char* what;
    int lines;
    bool rolled_back;  // else the file is left as it was found
    std::string (*found)(const std::string& cut, const std::string& new_content, const std::string& windows_line);
  };
  const Case cases[] = {
      {"the cut post alone, a small room", 200, true, [](auto& cut, auto&, auto&) { return cut; }},
      {"the cut post alone, a large room", 20000, true, [](auto& cut, auto&, auto&) { return cut; }},
      {"a post on top of it by a copy without journals, small room", 200, false,
       [](auto& cut, auto&, auto& w) { return w + cut; }},
      {"a post on top of it by a copy without journals, large room", 20000, false,
       [](auto& cut, auto&, auto& w) { return w + cut; }},
      {"a reset by a copy without journals", 20000, false,
       [](auto&, auto&, auto&) { return std::string(kRoomBanner) + "\r\n"; }},
      {"an empty line added by a copy without journals, small room", 200, false,
       [](auto& cut, auto&, auto&) { return cut + "\r\n"; }},
      {"the post got through", 20000, false, [](auto&, auto& new_content, auto&) { return new_content; }},
  };
  for (const Case& c : cases) {
    const std::string old = room_of(c.lines);
    const std::string new_content = line + old;
    journal_post(old, line);
    const std::size_t at = new_content.size() * 2 / 3;
    const std::string cut = old.substr(0, at) + new_content.substr(at);
    const std::string found = c.found(cut, new_content, windows_line);
    write_bytes(chat_, found);
    load(chat_, FileKind::room);
    EXPECT_TRUE(read_bytes(chat_) == (c.rolled_back ? old : found)) << c.what;
    EXPECT_FALSE(journal_there(journal_)) << c.what;
  }
}

TEST_F(SaveJournal, OneCutWhileItWasWrittenIsDropped) {
  const std::string old = room_of(50);
  journal_post(old, "taro >hi\r\n");
  const std::string whole = read_bytes(journal_);
  // The chat file is written only once its journal is whole: a journal cut anywhere comes with
  // the old file, or with anything a later copy wrote, and is never applied.
  const std::string later = "hanako >later\r\n" + old;
  for (std::size_t length = 0; length < whole.size(); length += 7) {
    write_bytes(journal_, whole.substr(0, length));
    write_bytes(chat_, later);
    load(chat_, FileKind::room);
    EXPECT_TRUE(read_bytes(chat_) == later) << "journal cut at " << length << " of " << whole.size();
    EXPECT_FALSE(journal_there(journal_)) << length;
  }
  // A byte changed in its old bytes: it is no journal either.
  std::string changed = whole;
  changed[10] ^= 1;
  write_bytes(journal_, changed);
  write_bytes(chat_, later);
  load(chat_, FileKind::room);
  EXPECT_TRUE(read_bytes(chat_) == later);
}

TEST_F(SaveJournal, ALinkInItsPlaceIsNeitherWrittenThroughNorRead) {
  const std::string victim = dir_.file("victim.txt");
  write_bytes(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), journal_.c_str()), 0);
  write_bytes(chat_, room_of(3000));
  post(chat_, "taro", "hi");
  EXPECT_EQ(read_bytes(victim), "precious\n");
  EXPECT_EQ(read_bytes(chat_), "taro >hi\r\n" + room_of(3000) + "\r\n");
  EXPECT_FALSE(journal_there(journal_));
  // Found before a load: removed, not followed.
  ASSERT_EQ(::symlink(victim.c_str(), journal_.c_str()), 0);
  load(chat_, FileKind::room);
  EXPECT_EQ(read_bytes(victim), "precious\n");
  EXPECT_FALSE(journal_there(journal_));
}

TEST_F(SaveJournal, NoSpaceForItFailsTheSaveBeforeItsFirstWriteAndSaysTheDiskIsFull) {
  const std::string old = room_of(3000);
  write_bytes(chat_, old);
  static std::string chat;
  chat = chat_;
  static int chat_writes = 0;
  chat_writes = 0;
  sys_io::pwritev_fn = [](int fd, const iovec* iov, int count, off_t offset) -> ssize_t {
    if (test::path_of(fd) == chat) {
      ++chat_writes;
      return sys_io::real_pwritev(fd, iov, count, offset);
    }
    errno = ENOSPC;  // the journal's
    return -1;
  };
  try {
    post(chat_, "taro", "hi");
    ADD_FAILURE() << "the post got through";
  } catch (const EWriteError& e) {
    EXPECT_TRUE(e.disk_full());
  }
  EXPECT_EQ(chat_writes, 0);
  EXPECT_EQ(read_bytes(chat_), old);
  EXPECT_FALSE(journal_there(journal_));
}

}  // namespace
}  // namespace velodi
