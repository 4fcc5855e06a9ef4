#include "room_worker.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <ctime>
#include <utility>

namespace velodi::session {

namespace {
constexpr int kWorkerNice = 10;
}  // namespace

RoomWorker::RoomWorker()
    : overdue_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)), thread_([this] { loop(); }) {}

RoomWorker::~RoomWorker() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  work_.notify_one();
  thread_.join();
  if (overdue_fd_ >= 0) ::close(overdue_fd_);
}

void RoomWorker::run(std::function<void()> job) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
}

void RoomWorker::watch(std::function<bool()> look, std::chrono::milliseconds period) {
  {
    const std::lock_guard lock(mutex_);
    if (look_) ended_looks_.push_back(std::move(look_));
    look_ = std::make_shared<std::function<bool()>>(std::move(look));
    period_ = period;
    next_look_ = std::chrono::steady_clock::now() + period;
    ++watch_serial_;
  }
  work_.notify_one();
}

void RoomWorker::unwatch() {
  {
    const std::lock_guard lock(mutex_);
    if (!look_) return;
    ended_looks_.push_back(std::move(look_));
    look_.reset();
    ++watch_serial_;
  }
  work_.notify_one();  // what the look holds goes on this thread, not the caller's
}

void RoomWorker::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return jobs_.empty() && !running_job_; });
}

bool RoomWorker::busy() {
  const std::lock_guard lock(mutex_);
  return running_job_ || !jobs_.empty();
}

std::optional<std::chrono::steady_clock::time_point> RoomWorker::running_since() {
  const std::lock_guard lock(mutex_);
  if (!running_job_) return std::nullopt;
  return started_;
}

void RoomWorker::set_overdue_after(std::chrono::milliseconds after) { overdue_after_ms_ = after.count(); }

void RoomWorker::arm_overdue(bool arm) {
  // Nothing waits on the descriptor until a time is set: then no call is made for it at all.
  const std::int64_t ms = overdue_after_ms_.load();
  if (overdue_fd_ < 0 || ms <= 0) return;
  itimerspec when{};
  if (arm) {
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  }
  ::timerfd_settime(overdue_fd_, 0, &when, nullptr);
}

void RoomWorker::loop() {
  pthread_setname_np(pthread_self(), "room worker");  // so that profilers tell it apart
  // On a busy machine the window's thread comes first: it has keys and paint to answer, the
  // worker only reads and writes. (On Linux the nice value is per thread.)
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!ended_looks_.empty()) {
      // What the looks of ended watches held (the lines shown, shared) is let go here.
      std::vector<std::shared_ptr<std::function<bool()>>> ended = std::move(ended_looks_);
      ended_looks_.clear();
      lock.unlock();
      ended.clear();
      lock.lock();
      continue;
    }
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      running_job_ = true;
      started_ = Clock::now();
      lock.unlock();
      arm_overdue(true);
      job();
      arm_overdue(false);
      job = nullptr;  // what the job held goes here, off the window's thread
      lock.lock();
      running_job_ = false;
      if (jobs_.empty()) idle_.notify_all();
      continue;
    }
    if (ending_) return;  // every job handed in has run; no more looks
    if (!look_) {
      work_.wait(lock, [this] { return ending_ || !jobs_.empty() || look_ || !ended_looks_.empty(); });
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now < next_look_) {
      // The one wake-up of an idle period: the look falling due (or a job, a new watch, the end).
      const std::uint64_t serial = watch_serial_;
      work_.wait_until(lock, next_look_, [&] {
        return ending_ || !jobs_.empty() || watch_serial_ != serial || !ended_looks_.empty();
      });
      continue;
    }
    const std::shared_ptr<std::function<bool()>> look = look_;
    const std::uint64_t serial = watch_serial_;
    running_job_ = true;
    started_ = now;
    lock.unlock();
    arm_overdue(true);
    const bool again = (*look)();
    arm_overdue(false);
    lock.lock();
    running_job_ = false;
    if (watch_serial_ == serial) {
      if (again) {
        // The next look keeps to the period; those that fell due while this one ran are skipped.
        const Clock::time_point end = Clock::now();
        while (next_look_ <= end) next_look_ += period_;
      } else {
        ended_looks_.push_back(std::move(look_));
        look_.reset();
        ++watch_serial_;
      }
    }
    if (jobs_.empty()) idle_.notify_all();
  }
}

}  // namespace velodi::session
