#include "side_thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace velodi {

SideThread::~SideThread() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SideThread::offer(std::function<void()> job) {
  const pid_t here = ::getpid();
  const pid_t started_in = started_in_.load();
  if (started_in != 0 && started_in != here) return false;  // a forked process has no copy of the thread
  std::unique_lock lock(mutex_);
  if (taken_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;  // no thread to be had: the caller does the job itself
    }
    started_in_ = here;
  }
  keep_off_callers_processor();
  taken_ = true;
  job_ = std::move(job);
  lock.unlock();
  changed_.notify_all();
  return true;
}

bool SideThread::take_back() {
  std::unique_lock lock(mutex_);
  const bool never_begun = static_cast<bool>(job_);
  job_ = nullptr;
  changed_.wait(lock, [this] { return !running_; });
  taken_ = false;
  return never_begun;
}

void SideThread::keep_off_callers_processor() {
  // A woken thread is often put on the processor of the thread that woke it, when the kernel
  // sees no shared cache between processors (as in many virtual machines), and there it waits
  // for the caller instead of running beside it. The processors allowed are read again only
  // when the caller has moved.
  const int here = sched_getcpu();
  if (here < 0 || here == kept_off_) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  CPU_CLR(static_cast<std::size_t>(here), &allowed);
  if (pthread_setaffinity_np(thread_.native_handle(), sizeof allowed, &allowed) == 0) kept_off_ = here;
}

void SideThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return job_ || ending_; });
    if (!job_) return;  // ending, with nothing left to run
    const std::function<void()> job = std::move(job_);
    job_ = nullptr;
    running_ = true;
    lock.unlock();
    job();
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

SideThread& file_side_thread() {
  static SideThread* const side = new SideThread;
  return *side;
}

}  // namespace velodi
