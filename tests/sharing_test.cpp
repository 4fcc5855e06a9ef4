// How copies in different processes (and two holds in one process) share one file: a save
// keeps out loads and probes, a load or probe keeps out saves, loads do not disturb each
// other; a hold in the way is waited out when it is short; read-modify-writes lose nothing.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "errors.h"
#include "file_hold.h"
#include "line_file.h"
#include "room.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::Child;
using test::read_bytes;
using test::roomtool;
using test::TempDir;
using test::write_bytes;

// Another process holding the file as a load (shared) or a save (exclusive) would.
std::unique_ptr<Child> hold_in_other_process(const std::string& path, const char* seconds, const char* kind) {
  auto child = std::make_unique<Child>(std::vector<std::string>{roomtool(), "hold", path, seconds, kind});
  EXPECT_EQ(child->read_line(), "held");
  return child;
}

LineList one(const char* text) {
  LineList l;
  l.add(text);
  return l;
}

template <typename Error, typename F>
bool raises(F&& f) {
  try {
    f();
  } catch (const Error&) {
    return true;
  }
  return false;
}

TEST(Sharing, ALongSaveKeepsOutLoadsAndProbes) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "a\r\n");
  auto saver = hold_in_other_process(f, "4", "exclusive");
  EXPECT_FALSE(probe(f));
  EXPECT_TRUE(raises<EFOpenError>([&] { load(f); }));
  EXPECT_TRUE(raises<EFOpenError>([&] { modify(f, [](const LineList& l) -> FileContent { return {l.text()}; }); }));
  EXPECT_EQ(saver->wait(), 0);
  EXPECT_TRUE(probe(f));
  EXPECT_EQ(read_bytes(f), "a\r\n");
}

TEST(Sharing, ALongLoadKeepsOutSavesButNotOtherLoads) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "a\r\n");
  auto loader = hold_in_other_process(f, "4", "shared");
  EXPECT_TRUE(probe(f));
  EXPECT_EQ(load(f).text(), "a\r\n");
  EXPECT_TRUE(raises<EFCreateError>([&] { save(one("b"), f); }));
  // A read-modify-write then fails as a load and a save would: the lines are seen, the write refused.
  std::string seen;
  EXPECT_TRUE(raises<EFCreateError>([&] {
    modify(f, [&](const LineList& l) -> FileContent {
      seen = l.text();
      return {"b\r\n"};
    });
  }));
  EXPECT_EQ(seen, "a\r\n");
  EXPECT_EQ(loader->wait(), 0);
  EXPECT_EQ(read_bytes(f), "a\r\n");
}

TEST(Sharing, ShortHoldsAreWaitedOut) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "a\r\n");
  {
    auto saver = hold_in_other_process(f, "0.3", "exclusive");
    EXPECT_TRUE(probe(f));
    EXPECT_EQ(load(f).text(), "a\r\n");
  }
  {
    auto loader = hold_in_other_process(f, "0.3", "shared");
    save(one("b"), f);
    EXPECT_EQ(read_bytes(f), "b\r\n");
  }
}

// The wait for a hold in the way grows with the file: a save of a large file on a slow share
// is waited out, while on a small file a hold of seconds is still refused after about one.
TEST(Sharing, TheWaitForAHoldFitsTheSizeOfTheFile) {
  struct {
    const char* what;
    off_t size;
    bool waited_out;
  } const cases[] = {
      {"small file", 10, false},
      {"20 MB file", 20'000'000, true},  // four seconds at the slowest share speed
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string f = dir.file("chat.txt");
    write_bytes(f, "");
    ASSERT_EQ(::truncate(f.c_str(), c.size), 0);  // sparse: no need to write the bytes
    auto saver = hold_in_other_process(f, "2.5", "exclusive");
    EXPECT_EQ(probe(f), c.waited_out) << c.what;
    EXPECT_EQ(saver->wait(), 0) << c.what;
  }
}

// The wait for a hold in the way grows with how long holds last on the share: forty times the
// longest hold of a room file on a network share lately, so that where each post takes a good
// part of a second, ten copies posting at one moment are waited out; after a few dozen short
// holds a long one no longer counts. (Holds on the local disk are not noted: the lengths are
// noted by hand here, in the order the steps need.)
TEST(Sharing, TheWaitForAHoldFitsHowLongHoldsLastOnTheShare) {
  using std::chrono::milliseconds;
  struct {
    const char* what;
    std::vector<milliseconds> noted;
    bool waited_out;
  } const steps[] = {
      {"nothing noted", {}, false},
      {"a hold of 0.3 s noted", {milliseconds(300)}, true},
      {"then sixty holds of 1 ms", std::vector<milliseconds>(60, milliseconds(1)), false},
  };
  for (const auto& step : steps) {
    for (const milliseconds length : step.noted) note_hold_length(length);
    TempDir dir;
    const std::string f = dir.file("chat.txt");
    write_bytes(f, "a\r\n");
    auto saver = hold_in_other_process(f, "2.5", "exclusive");
    EXPECT_EQ(probe(f), step.waited_out) << step.what;
    EXPECT_EQ(saver->wait(), 0) << step.what;
  }
  EXPECT_LT(recent_hold_length(), milliseconds(2));
  note_hold_length(milliseconds(100));
  EXPECT_EQ(recent_hold_length(), milliseconds(100));  // a longer one counts at once
  // Short holds again, so that the tests after this one in the same process wait as before.
  for (int i = 0; i < 200; ++i) note_hold_length(milliseconds(0));
  EXPECT_LT(recent_hold_length(), milliseconds(1));
}

// The pauses between looks at a hold in the way: on the local disk they double from 1 ms up to
// 20 ms; on a network share they stay between 20 ms and a quarter of the longest hold lately (at
// most 250 ms), give or take the quarter they are spread by, and shrink the longer a copy has
// waited, whatever the lengths noted (a hold of minutes on a share that hung included).
TEST(Sharing, PausesBetweenLooksStayWithinTheirBoundsAndShrinkWithTheWait) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(next_pause(milliseconds(0), false, milliseconds(0)), milliseconds(1));
  EXPECT_EQ(next_pause(milliseconds(4), false, milliseconds(7)), milliseconds(8));
  EXPECT_EQ(next_pause(milliseconds(16), false, seconds(5)), milliseconds(20));
  struct {
    std::chrono::steady_clock::duration hold, waited, at_least, at_most;
  } const cases[] = {
      {milliseconds(0), milliseconds(0), milliseconds(15), milliseconds(25)},
      {milliseconds(400), milliseconds(100), milliseconds(75), milliseconds(125)},
      {milliseconds(400), seconds(4), milliseconds(15), milliseconds(25)},
      {seconds(2), milliseconds(500), milliseconds(187), milliseconds(313)},
      {std::chrono::minutes(10), std::chrono::minutes(20), milliseconds(93), milliseconds(157)},
      {std::chrono::hours(24), seconds(1), milliseconds(187), milliseconds(313)},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) note_hold_length(milliseconds(0));
    note_hold_length(c.hold);
    for (int look = 0; look < 20; ++look) {
      const auto pause = next_pause(seconds(1), true, c.waited);
      EXPECT_GE(pause, c.at_least) << look;
      EXPECT_LE(pause, c.at_most) << look;
    }
  }
  // Short holds again, so that the tests after this one in the same process wait as before.
  for (int i = 0; i < 400; ++i) note_hold_length(milliseconds(0));
  EXPECT_LT(recent_hold_length(), milliseconds(1));
}

// The last copy out keeps the chat log file held while it resets the chat file, which takes as
// long as reading the chat file: a copy that joins or leaves meanwhile waits for the chat log
// file as long as for the chat file, so a hold of seconds over a large room is waited out,
// while without the chat file's path it is still refused after about one.
TEST(Sharing, RulesOnTheChatLogFileWaitOutAResetAsLongAsTheChatFileTakes) {
  struct {
    const char* what;
    const char* log_before;
    std::function<void(const std::string& chat, const std::string& log)> rule;
    const char* log_after;
    bool waited_out;
  } const cases[] = {
      {"join", "1\r\n", [](auto& chat, auto& log) { join(log, chat); }, "2\r\n", true},
      {"count down", "1\r\n", [](auto& chat, auto& log) { count_down(log, chat); }, "0\r\n", true},
      {"count down and reset", "2\r\n", [](auto& chat, auto& log) { count_down_and_reset(chat, log); }, "1\r\n",
       true},
      {"reset if empty", "0\r\n", [](auto& chat, auto& log) { EXPECT_TRUE(reset_if_empty(chat, log)); }, "0\r\n",
       true},
      {"join without the chat file", "1\r\n", [](auto&, auto& log) { join(log); }, "1\r\n", false},
      // A start probes the chat log file before it joins.
      {"probe", "1\r\n", [](auto& chat, auto& log) { if (!probe_chat_log(log, chat)) throw EFOpenError(log); },
       "1\r\n", true},
      {"probe without the chat file", "1\r\n",
       [](auto&, auto& log) { if (!probe_chat_log(log, "")) throw EFOpenError(log); }, "1\r\n", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string chat = dir.file("chat.txt");
    const std::string log = dir.file("log.txt");
    write_bytes(chat, "");
    ASSERT_EQ(::truncate(chat.c_str(), 10'000'000), 0);  // two seconds at the slowest share speed
    write_bytes(log, c.log_before);
    auto resetting = hold_in_other_process(log, "2", "exclusive");
    EXPECT_EQ(!raises<EFOpenError>([&] { c.rule(chat, log); }), c.waited_out) << c.what;
    EXPECT_EQ(resetting->wait(), 0) << c.what;
    EXPECT_EQ(read_bytes(log), c.log_after) << c.what;
  }
}

// A caller that shows the lines elsewhere gets them as read however the change ends.
TEST(Sharing, ModifyHandsTheLinesAsReadToACallerThatAsks) {
  enum class Ends { written, change_raises, held_by_a_load, missing };
  struct {
    const char* what;
    Ends ends;
    const char* error;  // the message raised, empty when none
    const char* seen;
    const char* file_after;
  } const cases[] = {
      {"written", Ends::written, "", "a\r\n", "new\r\na\r\n"},
      {"change raises", Ends::change_raises, "'x' は整数ではありません", "a\r\n", "a\r\n"},
      {"held by a load", Ends::held_by_a_load, "を作成できません", "a\r\n", "a\r\n"},
      {"missing file", Ends::missing, "は開けません", "", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string f = dir.file("chat.txt");
    if (c.ends != Ends::missing) write_bytes(f, "a\r\n");
    std::unique_ptr<Child> loader;
    if (c.ends == Ends::held_by_a_load) loader = hold_in_other_process(f, "1.5", "shared");
    LineList seen;
    LineList returned = one("not set");
    std::string error;
    try {
      returned = modify(
          f,
          [&](const LineList& l) -> FileContent {
            if (c.ends == Ends::change_raises) throw EConvertError("x");
            return {"new\r\n", l.text()};
          },
          FileKind::own, {}, &seen);
    } catch (const FileError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(error.empty(), *c.error == '\0') << c.what;
    EXPECT_EQ(seen.text(), c.seen) << c.what;
    if (c.ends == Ends::written) {
      EXPECT_TRUE(returned.empty()) << c.what;
    }
    if (c.file_after != nullptr) {
      EXPECT_EQ(read_bytes(f), c.file_after) << c.what;
    }
    if (loader) {
      EXPECT_EQ(loader->wait(), 0) << c.what;
    }
  }
}

TEST(Sharing, RoomtoolReportsTheRefusedHold) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "a\r\n");
  auto loader = hold_in_other_process(f, "4", "shared");
  const auto r = test::run({roomtool(), "hold", f, "0", "exclusive"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ファイル " + f + " を作成できません\n");
}

TEST(Sharing, TwoHoldsInOneProcessConflict) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "a\r\n");
  Refusal why{};
  auto saving = FileHold::take(f, HoldMode::create, &why);
  ASSERT_TRUE(saving.has_value());
  EXPECT_FALSE(probe(f));
  EXPECT_TRUE(raises<EFOpenError>([&] { load(f); }));
  saving->release();
  auto loading = FileHold::take(f, HoldMode::read, &why);
  ASSERT_TRUE(loading.has_value());
  EXPECT_TRUE(raises<EFCreateError>([&] { save(one("b"), f); }));
}

TEST(Sharing, ClosingAnotherDescriptorKeepsTheHold) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "a\r\n");
  Refusal why{};
  auto saving = FileHold::take(f, HoldMode::create, &why);
  ASSERT_TRUE(saving.has_value());
  // With classic record locks this close would drop the lock of the whole process.
  const int other = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  const auto r = test::run({roomtool(), "probe", f});
  EXPECT_EQ(r.out, "no\n");
}

TEST(Sharing, ConcurrentPostsAndJoinsLoseNothing) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  const std::string log = dir.file("log.txt");
  write_bytes(chat, "--Velodi2 ChatSystem--\r\n");
  write_bytes(log, "0\r\n");
  constexpr int kCopies = 20;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kCopies; ++i) {
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{roomtool(), "post", chat, "copy" + std::to_string(i), "hello"}));
    children.push_back(std::make_unique<Child>(std::vector<std::string>{roomtool(), "join", log}));
  }
  for (auto& c : children) EXPECT_EQ(c->wait(), 0);

  const LineList lines = load(chat);
  std::set<std::string> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) entries.insert(std::string(lines.item(i)));
  for (int i = 0; i < kCopies; ++i) EXPECT_EQ(entries.count("copy" + std::to_string(i) + " >hello"), 1u) << i;
  // Banner, twenty entries, and one empty line accrued by each of the twenty rewrites.
  EXPECT_EQ(lines.size(), 1u + kCopies + kCopies);
  EXPECT_EQ(read_bytes(log), "20\r\n");
}

TEST(Sharing, ModifyOfAMissingFileCreatesNothing) {
  TempDir dir;
  EXPECT_TRUE(raises<EFOpenError>([&] { post(dir.file("chat.txt"), "taro", "hi"); }));
  EXPECT_TRUE(raises<EFOpenError>([&] { join(dir.file("log.txt")); }));
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace velodi
