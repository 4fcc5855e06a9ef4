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
// How many lines it decodes, or bytes of the text it goes through, between two looks at the
// clock and at the stop flag.
constexpr std::size_t kLinesBetweenLooks = 256;
constexpr std::size_t kBytesBetweenLooks = 256 * 1024;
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

void TranscriptSearch::prepare() {
  {
    const std::lock_guard lock(mutex_);
    prepare_ = true;
  }
  wake_.notify_one();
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
      wake_.wait(lock, [this] { return quit_ || next_.has_value() || prepare_; });
      if (quit_) return;
      if (prepare_ && !next_) {
        prepare_ = false;
        lock.unlock();
        NeedleBytes::prepare();
        continue;
      }
      prepare_ = false;
      job = std::move(*next_);
      next_.reset();
      stop_ = false;
    }
    search(job);
  }
}

void TranscriptSearch::search(Job& job) {
  std::optional<NeedleBytes> bytes;
  if (job.lines.items_are_lines()) bytes = NeedleBytes::of(job.needle);
  if (bytes) {
    search_text(job, *bytes);
  } else {
    search_lines(job);
  }
}

bool TranscriptSearch::take_hit(Report& report, Hit hit, std::size_t lines, std::size_t& found, bool& reported,
                                Clock::time_point& last_report) {
  report.hits.push_back(hit);
  if (++found == kMostLinesFound) {
    report.capped = hit.line + 1 < lines;
    return true;
  }
  if (!reported) {
    reported = true;
    reporter_(std::exchange(report, Report{report.job, {}, false}));
    last_report = Clock::now();
  }
  return false;
}

void TranscriptSearch::search_lines(Job& job) {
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
    if (take_hit(report, Hit{i, matches}, count, found, reported, last_report)) break;
  }
  if (stop_.load(std::memory_order_relaxed)) return;
  report.done = true;
  reporter_(std::move(report));
}

void TranscriptSearch::search_text(Job& job, NeedleBytes& bytes) {
  // Every item is followed by CR LF in the text, and holds neither byte: the line a place lies
  // in runs from the LF before it to the CR LF after it, and its index is the LFs before it.
  const std::string_view text = job.lines.text();
  bytes.choose_anchor(text);
  Report report;
  report.job = job.id;
  bool reported = false;
  auto last_report = Clock::now();
  const std::size_t count = job.lines.size();
  std::size_t found = 0;
  std::size_t counted_to = 0;       // the LFs before this byte are counted:
  std::size_t lines_before = 0;     // these many
  std::size_t decoded = 0;          // lines decoded, for the looks between them
  bool ended = false;
  for (std::size_t at = 0; at < text.size() && !ended;) {
    if (stop_.load(std::memory_order_relaxed)) return;
    if (reported && !report.hits.empty() && Clock::now() - last_report >= kReportEvery) {
      reporter_(std::exchange(report, Report{job.id, {}, false}));
      last_report = Clock::now();
    }
    const std::size_t stretch_end = std::min(text.size(), at + kBytesBetweenLooks);
    while (at < stretch_end) {
      const std::size_t place = bytes.next_candidate(text, at, stretch_end);
      if (place == std::string_view::npos) {
        at = stretch_end;
        break;
      }
      const std::size_t begin = place == 0 ? 0 : text.rfind('\n', place - 1) + 1;  // npos + 1 is 0
      const std::size_t line = lines_before + NeedleBytes::count_breaks(text.substr(counted_to, place - counted_to));
      const std::size_t lf = text.find('\n', place);  // there is one: the text ends with CR LF
      const std::uint32_t matches = count_in(text.substr(begin, lf - 1 - begin), job.room, job.needle);
      counted_to = lf + 1;
      lines_before = line + 1;
      at = lf + 1;
      // The view is to show the line: the index it shares with these lines is built through it
      // here, so that the window's thread does not build it (for a line near the end of a room
      // of a gigabyte, millions of lines) when the match is shown.
      if (matches > 0) job.lines.start_of(line + 1);
      if (matches > 0 && take_hit(report, Hit{line, matches}, count, found, reported, last_report)) {
        ended = true;
        break;
      }
      if (++decoded % kLinesBetweenLooks == 0) break;  // time to look at the clock and the stop flag
    }
  }
  if (stop_.load(std::memory_order_relaxed)) return;
  report.done = true;
  reporter_(std::move(report));
}

}  // namespace velodi::ui
