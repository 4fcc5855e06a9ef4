// A second thread for one caller at a time, kept between jobs: a caller that has a large job
// that splits in two (comparing a long file with the text it should hold, say) offers one half
// here, does the other half itself, and then takes back the offered half if the thread has not
// begun it. Starting a thread for each job would cost more than the half it saves on a file of
// a few megabytes, and taking back what was not begun means that a busy machine, where the
// thread gets no processor soon, costs the caller nothing but the offer.
//
// The thread is started by the first offer. A caller that finds the thread taken by another
// caller, or in a process forked from the one that started it (where the thread does not
// exist), is told so and does the whole job itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velodi {

class SideThread {
 public:
  SideThread() = default;
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;
  // Waits for a job still running, then ends the thread.
  ~SideThread();

  // Hands job to the side thread and answers true when no other caller has it; the caller
  // must then call take_back() before anything job uses goes away. Answers false, handing
  // over nothing, when the thread is taken or cannot be started here. job must not raise.
  bool offer(std::function<void()> job);

  // Ends this caller's turn: answers true when the job offered was never begun (it is dropped,
  // and the caller does its part itself); otherwise waits until it has ended and answers false.
  bool take_back();

 private:
  void run();
  // Keeps the thread off the processor the caller runs on, where a thread woken by it may be
  // put and then wait until the caller sleeps.
  void keep_off_callers_processor();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;  // offered and not yet begun
  bool taken_ = false;         // a caller offered a job and has not taken it back yet
  bool running_ = false;       // the thread is running a job
  bool ending_ = false;
  // The process the thread was started in. A forked child reads it before it takes the mutex,
  // which a thread that did not come along may have held at the fork.
  std::atomic<pid_t> started_in_{0};
  int kept_off_ = -1;          // the processor the thread was last kept off
  std::thread thread_;
};

// The side thread the file reads share. It is never destroyed: a read may still run on some
// thread while the program ends.
SideThread& file_side_thread();

}  // namespace velodi
