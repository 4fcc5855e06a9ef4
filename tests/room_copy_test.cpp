// roomtool copy, the share lab's copy of the program: its posts, its loads between them, and
// the line it reports when another writer wrote over its post.
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace velodi {
namespace {

using test::read_bytes;
using test::roomtool;
using test::TempDir;
using test::write_bytes;

// Each test starts the roomtool binary as a separate process on a chat file in a temporary
// directory and checks its output or exit code, and where it posts, the bytes it leaves. The file
// named by --until ends a run: it exists beforehand where no loss is expected, and is created
// after "posted" where the test itself plays the other writer.
const std::string kBanner = "--Velodi2 ChatSystem--\r\n";

TEST(RoomCopy, PostsItsLinesAndReportsNothingWhenNothingIsLost) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  write_bytes(chat, kBanner);
  write_bytes(dir.file("stop"), "");
  const auto r = test::run({roomtool(), "copy", chat, "c1", "--posts", "3", "--interval-ms", "20", "--until",
                            dir.file("stop")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok 1\nok 2\nok 3\nposted\nposts=3 failed=0 reported=0\n");
  // The newest line is on top, and each post's save adds one empty line at the bottom, so three
  // posts leave three.
  EXPECT_EQ(read_bytes(chat), "c1 >line 3\r\nc1 >line 2\r\nc1 >line 1\r\n" + kBanner + "\r\n\r\n\r\n");
}

TEST(RoomCopy, ALineWrittenOverByACopyThatReadBeforeItIsReported) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  write_bytes(chat, kBanner);
  test::Child copy({roomtool(), "copy", chat, "c1", "--posts", "2", "--interval-ms", "400", "--until",
                    dir.file("stop")});
  // As soon as the first line is there, a writer that read the room before it writes over it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps a copy that never posts from hanging the test.
  while (read_bytes(chat).find("c1 >line 1") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This has to land within the 400 ms before the second post. The line "jiro >x" above the banner
  // makes it an overwrite; the banner alone would pass for a reset and go unreported.
  write_bytes(chat, "jiro >x\r\n" + kBanner + "\r\n");
  EXPECT_EQ(copy.read_line(), "ok 1");
  EXPECT_EQ(copy.read_line(), "lost c1 >line 1");
  EXPECT_EQ(copy.read_line(), "ok 2");
  EXPECT_EQ(copy.read_line(), "posted");
  write_bytes(dir.file("stop"), "");
  EXPECT_EQ(copy.read_line(), "posts=2 failed=0 reported=1");
  EXPECT_EQ(copy.wait(), 0);
  // The lost line is reported but not posted again. One empty line came with the other writer's
  // bytes, one with the second post.
  EXPECT_EQ(read_bytes(chat), "c1 >line 2\r\njiro >x\r\n" + kBanner + "\r\n\r\n");
}

TEST(RoomCopy, WrongUsageExitsTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"copy", "chat"},
        {"copy", "chat", "h", "--posts", "0", "--interval-ms", "10", "--until", "f"},
        {"copy", "chat", "h", "--posts", "2", "--interval-ms", "x", "--until", "f"},
        {"copy", "chat", "h", "--posts", "2", "--interval-ms", "10", "--later", "f"},
        {"share"}}) {
    std::vector<std::string> argv{roomtool()};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(test::run(argv).exit_code, 2) << args.size();
  }
}

}  // namespace
}  // namespace velodi
