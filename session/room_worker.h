// The room worker: one thread of its own that runs the room session's slow room operations (the
// load of a changed chat file, a send's read-modify-write, the leave's steps) one at a time, in
// the order the session handed them in, so that the window's thread keeps painting and taking
// keys while a large file is read from a slow share.
//
// A job gets copies of what it needs and never touches a widget or the session's fields; it
// hands its outcome back to the session's thread itself (a queued call). Jobs must not throw.
//
// The worker also keeps the refresh's watch while the room is idle (watch): a look at the room
// files once a period, run here between jobs, that hands back only what it found changed. An idle
// second then wakes this thread once and the window's thread not at all, where a timer on the
// window's thread would wake it, then this thread, then it again for the answer.
//
// States: running (jobs are taken in order, a watch's looks when no job is queued and the look is
// due) until the object is destroyed, which runs every job already handed in, no more looks, and
// then ends the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

  // When the job (or the watch's look) running now began; nothing when none is running.
  std::optional<std::chrono::steady_clock::time_point> running_since();

  // Runs look on this thread once every period, the first one a period from now, at the times
  // when no job is queued (a look that is due waits for the jobs queued before it, and one that
  // falls due again while it runs is skipped), until unwatch() or until look answers false
  // (it has handed back what it found itself). A new watch replaces the one before it. busy()
  // and wait_idle() count a look only while it runs. look must not throw.
  void watch(std::function<bool()> look, std::chrono::milliseconds period);
  // Ends the watch: no look begins after this. A look running now runs to its end (the caller
  // tells apart what it hands back). What the look holds is let go on this thread.
  void unwatch();

  // A descriptor (a timerfd) that turns readable once a job or a look has run for the time set
  // here without ending (0, the start, leaves it never readable); it is put back at the start and
  // the end of each. The window's watch over a silent share waits on it, so that it needs no
  // timer of its own while the worker idles. Read it (8 bytes) to take the readiness back; -1
  // when the system gave none.
  int overdue_fd() const { return overdue_fd_; }
  void set_overdue_after(std::chrono::milliseconds after);

 private:
  void loop();
  // Sets the overdue descriptor to turn readable after overdue_after_ from now, or never.
  void arm_overdue(bool arm);

  std::mutex mutex_;
  std::condition_variable work_;  // a job came in, a watch began or ended, or the end
  std::condition_variable idle_;  // the last job finished
  std::deque<std::function<void()>> jobs_;
  bool running_job_ = false;
  std::chrono::steady_clock::time_point started_;  // when the job running began
  bool ending_ = false;
  // The watch: its look (empty when none), its period and when the next look is due, and the
  // looks of watches that ended, to be let go on this thread.
  std::shared_ptr<std::function<bool()>> look_;
  std::chrono::milliseconds period_{1000};
  std::chrono::steady_clock::time_point next_look_;
  std::uint64_t watch_serial_ = 0;  // counts the watches begun and ended
  std::vector<std::shared_ptr<std::function<bool()>>> ended_looks_;
  std::atomic<std::int64_t> overdue_after_ms_{0};
  int overdue_fd_ = -1;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace velodi::session
