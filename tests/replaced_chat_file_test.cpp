// A chat file that another machine's client is replacing at the moment a post reads it: gone
// for a moment (removed, the new content about to be renamed into place), or there but empty
// (recreated empty by a client that opens for appending). A post waits such a moment out and
// writes its line on top of every old line; a file that stays empty after it held lines is
// never written over, and a file that stays missing is not created.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "errors.h"
#include "line_file.h"
#include "room.h"
#include "sys_io.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// What the other machine does to the chat file at the first open of the post's hold, and at
// the second.
struct Replacing {
  std::function<void(const std::string& chat)> first;
  std::function<void(const std::string& chat)> second;
};

std::string watched;  // the chat file the opens below act on
Replacing replacing;
int opens = 0;        // read-write opens of the watched file so far

int replacing_open(const char* path, int flags, mode_t mode) {
  if (path == watched && (flags & O_ACCMODE) == O_RDWR && (flags & O_CREAT) == 0) {
    ++opens;
    if (opens == 1 && replacing.first) replacing.first(watched);
    if (opens == 2 && replacing.second) replacing.second(watched);
  }
  return sys_io::real_open(path, flags, mode);
}

void move_aside(const std::string& chat) { ASSERT_EQ(::rename(chat.c_str(), (chat + ".new").c_str()), 0); }
void move_back(const std::string& chat) { ASSERT_EQ(::rename((chat + ".new").c_str(), chat.c_str()), 0); }
void empty_in_place(const std::string& chat) {
  move_aside(chat);
  write_bytes(chat, "");
}

class ReplacedChatFile : public ::testing::Test {
 protected:
  void SetUp() override {
    watched = chat_;
    opens = 0;
    sys_io::open_fn = replacing_open;
  }
  void TearDown() override {
    sys_io::restore();
    replacing = {};
    watched.clear();
  }
  TempDir dir_;
  std::string chat_ = dir_.file("chat.txt");
};

constexpr const char* kOld = "hanako >old 2\r\nhanako >old 1\r\n--Velodi2 ChatSystem--\r\n";

TEST_F(ReplacedChatFile, APostWaitsOutAMomentOfReplacing) {
  struct {
    const char* what;
    Replacing replacing;
  } const cases[] = {
      {"missing for a moment", {move_aside, move_back}},
      {"empty for a moment", {empty_in_place, move_back}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(chat_, kOld);
    opens = 0;
    replacing = c.replacing;
    post(chat_, "taro", "hi");
    EXPECT_EQ(read_bytes(chat_), std::string("taro >hi\r\n") + kOld + "\r\n");
  }
}

TEST_F(ReplacedChatFile, AFileLeftEmptyOrMissingIsNeverWrittenOver) {
  struct {
    const char* what;
    Replacing replacing;
    bool there_after;
  } const cases[] = {
      {"left empty after it held lines", {empty_in_place, {}}, true},
      {"left missing", {move_aside, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(chat_.c_str());
    ::unlink((chat_ + ".new").c_str());
    write_bytes(chat_, kOld);
    opens = 0;
    replacing = c.replacing;
    try {
      post(chat_, "taro", "hi");
      ADD_FAILURE() << "the post went through";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(std::string(e.what()), "ファイル " + chat_ + " は開けません");
    }
    EXPECT_EQ(test::exists(chat_), c.there_after);
    if (c.there_after) {
      EXPECT_EQ(read_bytes(chat_), "");
    }
    EXPECT_EQ(read_bytes(chat_ + ".new"), kOld);  // the other machine's content, untouched
  }
}

}  // namespace
}  // namespace velodi
