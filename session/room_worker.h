// The room worker: one thread of its own that runs the room session's slow room operations (the
// load of a changed chat file, a send's read-modify-write, the leave's steps) one at a time, in
// the order the session handed them in, so that the window's thread keeps painting and taking
// keys while a large file is read from a slow share.
//
// A job gets copies of what it needs and never touches a widget or the session's fields; it
// hands its outcome back to the session's thread itself (a queued call). Jobs must not throw.
//
// States: running (jobs are taken in order) until the object is destroyed, which runs every
// job already handed in and then ends the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace velodi::session {

class RoomWorker {
 public:
  RoomWorker();
  // Runs the jobs still queued, then ends the thread.
  ~RoomWorker();
  RoomWorker(const RoomWorker&) = delete;
  RoomWorker& operator=(const RoomWorker&) = delete;

  // Queues job to run after every job handed in before it.
  void run(std::function<void()> job);

  // Blocks until every job handed in so far has finished.
  void wait_idle();

  // Whether a job is queued or running.
  bool busy();

  // When the job running now began; nothing when none is running.
  std::optional<std::chrono::steady_clock::time_point> running_since();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable work_;  // a job came in, or the end
  std::condition_variable idle_;  // the last job finished
  std::deque<std::function<void()>> jobs_;
  bool running_job_ = false;
  std::chrono::steady_clock::time_point started_;  // when the job running began
  bool ending_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace velodi::session
