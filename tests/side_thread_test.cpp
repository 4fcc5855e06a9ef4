// The side thread that a long comparison of a file shares its work with, and the comparison
// itself: a job offered runs beside the caller or is taken back whole, one caller has the
// thread at a time, and a held file compares the same whether it was split or not.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

#include "file_hold.h"
#include "side_thread.h"
#include "test_support.h"

namespace velodi {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_bytes;

// A job that tells when it has begun and then waits until it is let go.
struct HeldJob {
  std::promise<void> begun;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  std::function<void()> job() {
    return [this] {
      begun.set_value();
      go.wait();
    };
  }
};

TEST(SideThread, AJobRunsBesideTheCallerAndTheThreadIsTheCallersUntilItTakesItBack) {
  SideThread side;
  HeldJob held;
  std::future<void> begun = held.begun.get_future();
  ASSERT_TRUE(side.offer(held.job()));
  // The job runs while the caller goes on: it begins although the caller has not waited yet.
  ASSERT_EQ(begun.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(side.offer([] {})) << "a second caller must do its job itself";
  held.let_go.set_value();
  EXPECT_FALSE(side.take_back()) << "the job was begun, so it is not handed back";

  bool ran = false;
  ASSERT_TRUE(side.offer([&ran] { ran = true; })) << "taken back, the thread is free again";
  if (side.take_back()) {
    EXPECT_FALSE(ran);
  } else {
    EXPECT_TRUE(ran);
  }
}

TEST(SideThread, AJobTakenBackNeverRunsAndOneNotTakenBackHasEndedWhenTheCallerGoesOn) {
  SideThread side;
  // Whether the thread begins a job before the caller takes it back depends on the machine;
  // either way the caller must be able to tell which, every time.
  for (int i = 0; i < 200; ++i) {
    std::atomic<int> runs{0};
    ASSERT_TRUE(side.offer([&runs, i] {
      std::this_thread::sleep_for(i % 2 == 0 ? 0us : 200us);
      ++runs;
    }));
    if (i % 3 == 0) std::this_thread::sleep_for(100us);
    const bool taken_back = side.take_back();
    EXPECT_EQ(runs.load(), taken_back ? 0 : 1) << i;
    std::this_thread::sleep_for(i % 2 == 0 ? 0us : 300us);  // a job taken back never runs later
    EXPECT_EQ(runs.load(), taken_back ? 0 : 1) << i;
  }
}

TEST(SideThread, EndingWaitsForTheJobOffered) {
  std::atomic<bool> done{false};
  {
    SideThread side;
    ASSERT_TRUE(side.offer([&done] {
      std::this_thread::sleep_for(20ms);
      done = true;
    }));
  }
  EXPECT_TRUE(done);
}

TEST(SideThread, AForkedProcessDoesItsJobsItself) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime may hang a child forked beside a running thread";
#endif
  SideThread side;
  ASSERT_TRUE(side.offer([] {}));
  side.take_back();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The thread was not copied into this process: an offer that it took would never end.
    ::_exit(side.offer([] {}) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- comparing a held file with the bytes it should hold ------------------------------------

// Bytes that differ from one part of a read to the next, so that a half compared against the
// wrong place of the expected text fails.
std::string numbered_bytes(std::size_t size) {
  std::string bytes;
  for (int i = 0; bytes.size() < size; ++i) bytes += "line " + std::to_string(i) + "\r\n";
  bytes.resize(size);
  return bytes;
}

struct CompareCase {
  const char* name;
  std::size_t size;  // of the expected bytes
  std::size_t at;    // where they stand in the file
  std::function<void(std::string& file, std::size_t at, std::size_t size)> change;
  bool same;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class HoldsAt : public ::testing::TestWithParam<CompareCase> {};

constexpr std::size_t kLong = 3 * FileHold::kSplitCompare + 12345;  // compared in two halves

TEST_P(HoldsAt, TellsWhetherTheFileHoldsTheBytesWhereverTheyDiffer) {
  const CompareCase& c = GetParam();
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  const std::string expected = numbered_bytes(c.size);
  std::string file = std::string(c.at, 'x') + expected + "tail\r\n";
  c.change(file, c.at, c.size);
  write_bytes(f, file);
  Refusal why{};
  const std::optional<FileHold> hold = FileHold::take(f, HoldMode::read, &why, FileKind::room);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->holds_at(c.at, expected), c.same);

  // The same answer when the side thread is another caller's: the whole is compared here.
  SideThread& side = file_side_thread();
  HeldJob held;
  std::future<void> begun = held.begun.get_future();
  const bool offered = side.offer(held.job());
  if (offered) {
    EXPECT_EQ(begun.wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(hold->holds_at(c.at, expected), c.same) << "with the side thread taken";
  held.let_go.set_value();
  if (offered) side.take_back();
}

const auto unchanged = [](std::string&, std::size_t, std::size_t) {};

INSTANTIATE_TEST_SUITE_P(
    Changes, HoldsAt,
    ::testing::Values(
        CompareCase{"short_and_the_same", 5000, 17, unchanged, true},
        CompareCase{"short_with_its_last_byte_changed", 5000, 17,
                    [](std::string& f, std::size_t at, std::size_t size) { f[at + size - 1] ^= 1; }, false},
        CompareCase{"long_and_the_same", kLong, 17, unchanged, true},
        CompareCase{"long_and_the_same_at_the_start", kLong, 0, unchanged, true},
        CompareCase{"long_with_its_first_byte_changed", kLong, 17,
                    [](std::string& f, std::size_t at, std::size_t) { f[at] ^= 1; }, false},
        CompareCase{"long_with_a_byte_changed_just_before_the_middle", kLong, 17,
                    [](std::string& f, std::size_t at, std::size_t size) {
                      // The halves meet at the part edge at or below the middle.
                      const std::size_t edge = (at + size / 2) / FileHold::kReadPart * FileHold::kReadPart;
                      f[edge - 1] ^= 1;
                    },
                    false},
        CompareCase{"long_with_a_byte_changed_just_after_the_middle", kLong, 17,
                    [](std::string& f, std::size_t at, std::size_t size) {
                      const std::size_t edge = (at + size / 2) / FileHold::kReadPart * FileHold::kReadPart;
                      f[edge] ^= 1;
                    },
                    false},
        CompareCase{"long_with_its_last_byte_changed", kLong, 17,
                    [](std::string& f, std::size_t at, std::size_t size) { f[at + size - 1] ^= 1; }, false},
        CompareCase{"long_and_the_file_ends_one_byte_early", kLong, 17,
                    [](std::string& f, std::size_t at, std::size_t size) { f.resize(at + size - 1); }, false},
        CompareCase{"long_and_the_file_ends_in_the_first_half", kLong, 17,
                    [](std::string& f, std::size_t at, std::size_t) { f.resize(at + 1000); }, false}),
    [](const ::testing::TestParamInfo<CompareCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace velodi
