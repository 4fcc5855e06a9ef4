#include "transcript_search.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "text_match.h"
#include "transcript_view.h"

namespace velodi::ui {

namespace {

using Clock = std::chrono::steady_clock;
// How often a search reports what it found after its first match.
constexpr std::chrono::milliseconds kReportEvery(40);
// How many lines it searches between two looks at the clock and at the stop flag.
constexpr std::size_t kLinesBetweenLooks = 256;
// The search thread's nice value: the window's thread, at 0, gets about ten times its share of
// a busy processor.
constexpr int kSearchNice = 10;

}  // namespace

TranscriptSearch::TranscriptSearch(Reporter reporter) : reporter_(std::move(reporter)), thread_([this] { run(); }) {}

TranscriptSearch::~TranscriptSearch() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
    next_.reset();
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void TranscriptSearch::start(std::uint64_t job, LineList lines, TextEncoding room, QString needle) {
  {
    const std::lock_guard lock(mutex_);
    next_ = Job{job, std::move(lines), room, std::move(needle)};
    stop_ = true;  // the job under way, if any, ends at its next look
  }
  wake_.notify_one();
}

void TranscriptSearch::stop() {
  const std::lock_guard lock(mutex_);
  next_.reset();
  stop_ = true;
}

std::uint32_t TranscriptSearch::count_in(std::string_view bytes, TextEncoding room, const QString& needle) {
  QString text = TranscriptView::whole_text(bytes, room);
  fold_in_place(text);
  return static_cast<std::uint32_t>(match_count(text, needle));
}

void TranscriptSearch::run() {
  // The search yields to the window's thread: on a machine of few cores, a search that
  // competes with it and with the room's loads as an equal would keep the window waiting for
  // its turn. It runs at a lower priority (a nice value of its own, as Linux keeps one for each
  // thread), not at the idle one, so that other busy programs do not stop it altogether.
  // Where the system refuses, it runs as any thread does.
  setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kSearchNice);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return quit_ || next_.has_value(); });
      if (quit_) return;
      job = std::move(*next_);
      next_.reset();
      stop_ = false;
    }
    search(job);
  }
}

void TranscriptSearch::search(Job& job) {
  Report report;
  report.job = job.id;
  bool reported = false;  // the first report goes as soon as there is a match
  auto last_report = Clock::now();
  const std::size_t count = job.lines.size();
  std::size_t found = 0;  // lines with matches
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kLinesBetweenLooks == 0) {
      if (stop_.load(std::memory_order_relaxed)) return;
      if (reported && !report.hits.empty() && Clock::now() - last_report >= kReportEvery) {
        reporter_(std::exchange(report, Report{job.id, {}, false}));
        last_report = Clock::now();
      }
    }
    const std::uint32_t matches = count_in(job.lines.item(i), job.room, job.needle);
    if (matches == 0) continue;
    report.hits.push_back(Hit{i, matches});
    if (++found == kMostLinesFound) {
      report.capped = i + 1 < count;
      break;
    }
    if (!reported) {
      reported = true;
      reporter_(std::exchange(report, Report{job.id, {}, false}));
      last_report = Clock::now();
    }
  }
  if (stop_.load(std::memory_order_relaxed)) return;
  report.done = true;
  reporter_(std::move(report));
}

}  // namespace velodi::ui
