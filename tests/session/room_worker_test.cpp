// The room worker's watch (the refresh of an idle room) and its overdue descriptor.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "room_worker.h"

namespace velodi::test {
namespace {

using session::RoomWorker;
using namespace std::chrono_literals;

// Waits (up to a generous bound, for a loaded machine) until done() holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether fd is readable within that many milliseconds.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

// How a watch ends: its looks stop, and none begins after.
TEST(RoomWorkerWatch, LooksUntilTheWatchEnds) {
  struct Case {
    const char* what;
    int answer_false_at;  // the look that answers false, 0 for none
    bool unwatch;         // the watch is ended by unwatch() after the third look
    bool replaced;        // or by a new watch
  };
  for (const Case& c : {Case{"a look answers false", 3, false, false}, Case{"unwatch", 0, true, false},
                        Case{"a new watch", 0, false, true}}) {
    SCOPED_TRACE(c.what);
    RoomWorker worker;
    std::atomic<int> looks{0};
    std::atomic<int> newer{0};
    worker.watch([&] { return ++looks != c.answer_false_at; }, 5ms);
    ASSERT_TRUE(eventually([&] { return looks >= 3; }));
    if (c.unwatch) worker.unwatch();
    if (c.replaced) {
      worker.watch([&] { return ++newer > 0; }, 5ms);
      ASSERT_TRUE(eventually([&] { return newer >= 2; }));
    }
    worker.wait_idle();  // a look running as the watch ended ends first
    const int seen = looks;
    std::this_thread::sleep_for(60ms);  // a dozen periods
    EXPECT_EQ(looks, seen);
    if (c.answer_false_at != 0) {
      EXPECT_EQ(seen, c.answer_false_at);
    }
  }
}

// A job handed in while a watch waits for its next look runs at once, not at the look's time,
// and wait_idle() does not wait for a look that is not running.
TEST(RoomWorkerWatch, AJobDoesNotWaitForTheNextLook) {
  RoomWorker worker;
  std::atomic<int> looks{0};
  worker.watch([&] { return ++looks > 0; }, std::chrono::hours(1));
  std::atomic<bool> ran{false};
  worker.run([&] { ran = true; });
  worker.wait_idle();
  EXPECT_TRUE(ran);
  EXPECT_EQ(looks, 0);
  EXPECT_FALSE(worker.busy());
}

// What an ended watch's look holds (the lines shown, in the program) is let go on the worker's
// thread, not on the thread that ended it.
TEST(RoomWorkerWatch, WhatALookHoldsGoesOnTheWorkersThread) {
  struct Held {
    std::function<void()> gone;
    ~Held() { gone(); }
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool freed = false;
  std::thread::id freed_on;
  RoomWorker worker;
  {
    auto held = std::make_shared<Held>();
    held->gone = [&] {
      const std::lock_guard lock(mutex);
      freed = true;
      freed_on = std::this_thread::get_id();
      changed.notify_all();
    };
    worker.watch([held] { return held != nullptr; }, std::chrono::hours(1));
  }
  worker.unwatch();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return freed; }));
  EXPECT_NE(freed_on, std::this_thread::get_id());
}

// The overdue descriptor turns readable for a job that runs past the time set, and stays quiet
// for jobs that end before it.
TEST(RoomWorkerOverdue, TellsOfAJobThatRunsLong) {
  RoomWorker worker;
  ASSERT_GE(worker.overdue_fd(), 0);
  worker.set_overdue_after(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) worker.run([] {});
  worker.wait_idle();
  EXPECT_FALSE(readable(worker.overdue_fd(), 0));

  worker.set_overdue_after(20ms);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  worker.run([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  EXPECT_TRUE(readable(worker.overdue_fd(), 20000));
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  worker.wait_idle();
}

}  // namespace
}  // namespace velodi::test
