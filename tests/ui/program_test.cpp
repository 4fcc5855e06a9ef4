// The real program in its own process: when the desktop session ends (SIGTERM or SIGHUP) it
// leaves the room as if its window had closed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ui_support.h"

namespace velodi::test {
namespace {

class Program : public ProgramTest, public ::testing::WithParamInterface<int> {};

bool wait_for_bytes(const std::string& path, const std::string& bytes) {
  for (int i = 0; i < 200; ++i) {
    if (exists(path) && read_bytes(path) == bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_P(Program, EndOfSessionLeavesTheRoom) {
  // The program folder is where the executable is, so the program is copied into the test's.
  const std::string program = program_.file("velodi2");
  std::filesystem::copy_file(VELODI2_PATH, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  write_settings("taro");
  write_room("--Velodi2 ChatSystem--\r\nA\r\n", "0\r\n");

  Child running({program});
  ASSERT_TRUE(wait_for_bytes(log(), "1\r\n")) << "the program did not join the room";
  // Give the first tick time to take the chat file's path, as a person's copy would have.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(::kill(running.pid(), GetParam()), 0);
  EXPECT_EQ(running.wait(), 0);
  EXPECT_EQ(read_bytes(log()), "0\r\n");
  EXPECT_EQ(read_bytes(chat()), "--Velodi2 ChatSystem--\r\n");
}

TEST(ProgramStartUp, EndOfSessionWhileAStartUpBoxIsOpenStillLeavesTheRoom) {
  TempDir folder;
  TempDir room;
  const std::string program = folder.file("velodi2");
  std::filesystem::copy_file(VELODI2_PATH, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // The chat file is missing, so construction stops at the real message box saying so.
  write_bytes(folder.file("set.dat"), room.file("chat.txt") + "\r\ntaro\r\n" + room.file("log.txt") + "\r\n");
  write_bytes(room.file("log.txt"), "0\r\n");

  Child running({program});
  // Time to start and open the box; it holds construction, so the room is not joined yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  ASSERT_EQ(read_bytes(room.file("log.txt")), "0\r\n") << "the box should still hold construction";
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  // The box closes, construction joins the room, and the copy leaves it again before it ends.
  EXPECT_EQ(running.wait(), 0);
  EXPECT_EQ(read_bytes(room.file("log.txt")), "0\r\n");
}

TEST(ProgramStartUp, EndOfSessionBeforeTheFirstTickLeavesAndResetsTheRoom) {
  TempDir folder;
  TempDir room;
  const std::string program = folder.file("velodi2");
  std::filesystem::copy_file(VELODI2_PATH, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  write_bytes(folder.file("set.dat"), room.file("chat.txt") + "\r\ntaro\r\n" + room.file("log.txt") + "\r\n");
  write_bytes(folder.file("ch.dat"), "");  // a first start: the first-run box holds construction
  write_bytes(room.file("chat.txt"), "hana >bye\r\n");
  write_bytes(room.file("log.txt"), "1\r\n");

  Child running({program});
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  // No tick has taken the chat file's path, so the leave sequence fails at its load; the copy
  // still takes its one away and, the room being empty, resets the chat file.
  EXPECT_EQ(running.wait(), 0);
  EXPECT_EQ(read_bytes(room.file("log.txt")), "0\r\n");
  EXPECT_EQ(read_bytes(room.file("chat.txt")), "--Velodi2 ChatSystem--\r\n");
  EXPECT_FALSE(exists(folder.file("ch.dat")));
}

INSTANTIATE_TEST_SUITE_P(Signals, Program, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return std::string(row.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

}  // namespace
}  // namespace velodi::test
