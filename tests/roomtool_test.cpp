// The roomtool command line: output, errors on standard error with exit 1, usage with exit 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace velodi {
namespace {

using test::read_bytes;
using test::roomtool;
using test::run;
using test::TempDir;
using test::write_bytes;

// The steps build on each other through the same two files, so their order matters: the count goes
// from 1 to 2 with the join and back to 0 with the two leaves, and the chat file checked at the
// end is what all the earlier commands left.
TEST(Roomtool, CommandsOnARoom) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  const std::string log = dir.file("log.txt");
  write_bytes(chat, "A\nB");
  write_bytes(log, "1\r\n");

  auto r = run({roomtool(), "load", chat});
  EXPECT_EQ(r.exit_code, 0);
  // The lone LF and the unended last line both come out with CR LF.
  EXPECT_EQ(r.out, "A\r\nB\r\n");
  // An empty file loads as no lines (and, in the sanitizer build, without undefined behaviour).
  write_bytes(log, "");
  r = run({roomtool(), "load", log});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Puts the count back to 1, which the join below raises to 2.
  write_bytes(log, "1\r\n");

  r = run({roomtool(), "probe", chat});
  EXPECT_EQ(r.out, "yes\n");
  // A file that is not there is an answer, not an error, so the exit code stays 0.
  r = run({roomtool(), "probe", dir.file("none")});
  EXPECT_EQ(r.out, "no\n");
  EXPECT_EQ(r.exit_code, 0);

  EXPECT_EQ(run({roomtool(), "join", log}).exit_code, 0);
  EXPECT_EQ(read_bytes(log), "2\r\n");
  EXPECT_EQ(run({roomtool(), "post", chat, "taro", "hi"}).exit_code, 0);
  EXPECT_EQ(run({roomtool(), "rewrite", chat}).exit_code, 0);
  // The post puts its line on top. Each save adds one blank line at the end, so the post and the
  // rewrite together leave two.
  EXPECT_EQ(read_bytes(chat), "taro >hi\r\nA\r\nB\r\n\r\n\r\n");
  EXPECT_EQ(run({roomtool(), "leave", chat, log, "taro"}).exit_code, 0);
  // This leave brings the count to 0, and the last one out resets the chat file to its banner.
  EXPECT_EQ(run({roomtool(), "leave", chat, log, "hana"}).exit_code, 0);
  EXPECT_EQ(read_bytes(chat), "--Velodi2 ChatSystem--\r\n");
  EXPECT_EQ(read_bytes(log), "0\r\n");
}

TEST(Roomtool, RoomErrorsGoToStandardErrorWithExitOne) {
  TempDir dir;
  const std::string missing = dir.file("missing.txt");
  const std::string bad = dir.file("bad.txt");
  write_bytes(bad, "abc\r\n");
  struct {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"load", missing}, "ファイル " + missing + " は開けません\n"},
      {{"post", missing, "taro", "hi"}, "ファイル " + missing + " は開けません\n"},
      {{"join", bad}, "'abc' は整数ではありません\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{roomtool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run(argv);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    // Compared whole, so any further output on standard error would fail too.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Roomtool, WrongUsageExitsTwo) {
  // The first element spells out its type because the compiler deduces the list's element type
  // from it; the bare braces after it have none of their own.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"load"}, {"frobnicate", "x"}, {"hold", "f", "1", "sideways"},
        {"sim", "--copies"}, {"sim", "--copies", "0", "--seconds", "1", "--tick-ms", "10", "--posts", "1"},
        // A hold time that is not a finite number of seconds that can be slept.
        {"hold", "f", "inf", "shared"}, {"hold", "f", "nan", "exclusive"}, {"hold", "f", "-1", "shared"},
        {"hold", "f", "1x", "shared"}, {"hold", "f", "1e300", "shared"}, {"hold", "f", "", "shared"}}) {
    std::vector<std::string> argv{roomtool()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Names the command and its third word, which in the hold rows is the time being tried.
    EXPECT_EQ(run(argv).exit_code, 2) << (args.empty() ? "(none)" : args[0] + " " + (args.size() > 2 ? args[2] : ""));
  }
}

}  // namespace
}  // namespace velodi

namespace velodi {
namespace {

TEST(RoomtoolSim, CopiesThatPollAndPostLoseNothing) {
  TempDir dir;
  const auto r = test::run({test::roomtool(), "sim", "--copies", "6", "--seconds", "1.5", "--tick-ms", "50",
                            "--posts", "4", "--dir", dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Six copies with four posts each make 24. Only the start of the output is compared, since the
  // time after it varies from run to run.
  EXPECT_EQ(r.out.rfind("copies=6 posts=24 lost=0 failed=0 p99_post_ms=", 0), 0u) << r.out;
  // Every post left its entry line in the chat file, each once.
  const std::string chat = test::read_bytes(dir.file("chat.txt"));
  for (int copy = 0; copy < 6; ++copy) {
    for (int i = 0; i < 4; ++i) {
      const std::string entry = "copy" + std::to_string(copy) + " >line " + std::to_string(i) + " of copy " +
                                std::to_string(copy) + "\r\n";
      const auto first = chat.find(entry);
      EXPECT_NE(first, std::string::npos) << entry;
      // The search resumes one byte past the first match, so a second copy is found. When the
      // entry is absent, first + 1 wraps round to 0 and this check passes, leaving one failure for
      // the lost line.
      EXPECT_EQ(chat.find(entry, first + 1), std::string::npos) << entry;
    }
  }
}

}  // namespace
}  // namespace velodi
