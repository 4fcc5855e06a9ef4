// The real program in its own process: when the desktop session ends (SIGTERM or SIGHUP) it
// leaves the room as if its window had closed, also while it is still starting; when it is
// killed, its keeper leaves for it.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ui_support.h"

namespace velodi::test {
namespace {

class RealProgram : public ProgramTest {
 protected:
  // Starts the program from the test's program folder: the program folder is where the
  // executable is, so the program is copied there first.
  std::unique_ptr<Child> start_program() {
    const std::string program = program_.file("velodi2");
    std::filesystem::copy_file(VELODI2_PATH, program);
    EXPECT_EQ(::chmod(program.c_str(), 0755), 0);
    return std::make_unique<Child>(std::vector<std::string>{program});
  }
  // Ends the desktop session for the running program and waits for it to end.
  static int end_session(Child& running, int signal_number) {
    EXPECT_EQ(::kill(running.pid(), signal_number), 0);
    return running.wait();
  }
};

class EndOfSession : public RealProgram, public ::testing::WithParamInterface<int> {};

bool wait_for_bytes(const std::string& path, const std::string& bytes) {
  for (int i = 0; i < 200; ++i) {
    if (exists(path) && read_bytes(path) == bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Whether the file at path is gone within ten seconds (another process removes it).
bool wait_until_gone(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (!exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_P(EndOfSession, LeavesTheRoom) {
  write_settings("taro");
  write_room("--Velodi2 ChatSystem--\r\nA\r\n", "0\r\n");
  const auto running = start_program();
  ASSERT_TRUE(wait_for_bytes(log(), "1\r\n")) << "the program did not join the room";
  // Give the first tick time to take the chat file's path, as a person's copy would have.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(end_session(*running, GetParam()), 0);
  EXPECT_EQ(read_bytes(log()), "0\r\n");
  EXPECT_EQ(read_bytes(chat()), "--Velodi2 ChatSystem--\r\n");
}

// Two copies in a room, each in a program folder of its own with the keeper beside it: the one
// killed outright is left for by its keeper (its leave line, the count back to the one still
// running), and the last one out, leaving as usual, resets the room.
TEST_F(RealProgram, ACopyKilledOutrightIsCountedOutByItsKeeper) {
  write_settings("taro");
  write_room("--Velodi2 ChatSystem--\r\nA\r\n", "0\r\n");
  TempDir second;
  write_bytes(second.file("set.dat"), chat() + "\r\nhana\r\n" + log() + "\r\n");
  const std::string keeper = std::filesystem::path(VELODI2_PATH).parent_path() / "velodi2-keeper";
  std::vector<std::unique_ptr<Child>> copies;
  for (const std::string& folder : {program_.path(), second.path()}) {
    for (const std::string& file : {std::string(VELODI2_PATH), keeper}) {
      const std::string copy = folder + "/" + std::filesystem::path(file).filename().string();
      std::filesystem::copy_file(file, copy);
      EXPECT_EQ(::chmod(copy.c_str(), 0755), 0);
    }
    copies.push_back(std::make_unique<Child>(std::vector<std::string>{folder + "/velodi2"}));
    const std::string count = copies.size() == 1 ? "1\r\n" : "2\r\n";
    ASSERT_TRUE(wait_for_bytes(log(), count)) << "copy " << copies.size() << " did not join the room";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the first ticks find the chat file

  EXPECT_EQ(::kill(copies[0]->pid(), SIGKILL), 0);
  EXPECT_EQ(copies[0]->wait(), -1);
  EXPECT_TRUE(wait_for_bytes(log(), "1\r\n")) << "the keeper did not count the killed copy out";
  EXPECT_EQ(read_bytes(chat()), "taroさんが退室しました\r\n--Velodi2 ChatSystem--\r\nA\r\n\r\n");
  // The keeper forgets the room after it has counted the copy out.
  EXPECT_TRUE(wait_until_gone(program_.file("in_room.dat")));

  EXPECT_EQ(end_session(*copies[1], SIGTERM), 0);
  EXPECT_EQ(read_bytes(log()), "0\r\n");
  EXPECT_EQ(read_bytes(chat()), "--Velodi2 ChatSystem--\r\n");
  EXPECT_FALSE(exists(second.file("in_room.dat")));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndOfSession, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return std::string(row.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

// Time for the program to start and open its start-up box, which holds construction.
constexpr auto kToStartUpBox = std::chrono::milliseconds(4000);

TEST_F(RealProgram, EndOfSessionWhileAStartUpBoxIsOpenStillLeavesTheRoom) {
  write_settings("taro");
  write_bytes(log(), "0\r\n");  // the chat file is missing: construction shows the box saying so
  const auto running = start_program();
  std::this_thread::sleep_for(kToStartUpBox);
  ASSERT_EQ(read_bytes(log()), "0\r\n") << "the box should still hold construction";
  // The box closes, construction joins the room, and the copy leaves it again before it ends.
  EXPECT_EQ(end_session(*running, SIGTERM), 0);
  EXPECT_EQ(read_bytes(log()), "0\r\n");
}

TEST_F(RealProgram, EndOfSessionOfAFirstStartTakesNothingFromTheRoom) {
  write_settings("taro");
  write_bytes(marker(), "");  // a first start: the first-run box holds construction
  write_room("hana >bye\r\n", "1\r\n");
  const auto running = start_program();
  std::this_thread::sleep_for(kToStartUpBox);
  // A first start does not join, so its end takes nothing from the count of the one other
  // participant and does not reset the room under them.
  EXPECT_EQ(end_session(*running, SIGTERM), 0);
  EXPECT_EQ(read_bytes(log()), "1\r\n");
  EXPECT_EQ(read_bytes(chat()), "hana >bye\r\n");
  EXPECT_FALSE(exists(marker()));
}

}  // namespace
}  // namespace velodi::test
