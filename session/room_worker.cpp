#include "room_worker.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <utility>

namespace velodi::session {

namespace {
constexpr int kWorkerNice = 10;
}  // namespace

RoomWorker::RoomWorker() : thread_([this] { loop(); }) {}

RoomWorker::~RoomWorker() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void RoomWorker::run(std::function<void()> job) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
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

void RoomWorker::loop() {
  pthread_setname_np(pthread_self(), "room worker");  // so that profilers tell it apart
  // On a busy machine the window's thread comes first: it has keys and paint to answer, the
  // worker only reads and writes. (On Linux the nice value is per thread.)
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // ending, and nothing is left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    running_job_ = true;
    started_ = std::chrono::steady_clock::now();
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes here, off the window's thread
    lock.lock();
    running_job_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

}  // namespace velodi::session
