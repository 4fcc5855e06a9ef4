// The find bar's search through the transcript's lines, on a thread of its own, so that a search
// through a room of a hundred megabytes never holds the window.
//
// A search decodes each line as the view shows it (TranscriptView::shown_text), folds it as
// text_match.h does and counts the matches in it, from the newest line (the first) on. It
// reports what it found in batches: the first as soon as a match is found, then every few tens
// of milliseconds, and a last one when it is done. A new search stops the one under way; a
// report of an older search may still arrive and is told apart by its job number.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "line_list.h"
#include "room_text.h"

namespace velodi::ui {

class TranscriptSearch {
 public:
  // The matches in one line.
  struct Hit {
    std::size_t line = 0;
    std::uint32_t count = 0;
  };
  // What a search found since its last report, in lines below those reported before, in
  // order; done when it has been through every line, or when it stopped at kMostLinesFound
  // lines with matches (then capped: older lines may hold more).
  struct Report {
    std::uint64_t job = 0;
    std::vector<Hit> hits;
    bool done = false;
    bool capped = false;
  };
  // The most lines with matches that a search keeps: what it keeps of them costs memory in
  // proportion to their number, and a hostile room of a gigabyte can match in every one of its
  // lines; the newest are kept, which are those a reader is after.
  static constexpr std::size_t kMostLinesFound = 100000;
  // Called on the search's thread with each report.
  using Reporter = std::function<void(Report report)>;

  explicit TranscriptSearch(Reporter reporter);
  // Stops the search under way and waits for its thread.
  ~TranscriptSearch();
  TranscriptSearch(const TranscriptSearch&) = delete;
  TranscriptSearch& operator=(const TranscriptSearch&) = delete;

  // Searches lines (a copy that shares the view's bytes), decoded as in a room of encoding
  // room, for needle (folded, not empty), as job. Stops the search under way first.
  void start(std::uint64_t job, LineList lines, TextEncoding room, QString needle);
  // Stops the search under way, if any; it reports nothing more.
  void stop();

  // The matches of needle (folded) in one line's bytes, counted as a search counts them.
  static std::uint32_t count_in(std::string_view bytes, TextEncoding room, const QString& needle);

 private:
  struct Job {
    std::uint64_t id = 0;
    LineList lines;
    TextEncoding room = TextEncoding::utf8;
    QString needle;
  };
  void run();
  void search(Job& job);

  Reporter reporter_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Job> next_;         // the job to take up next
  bool quit_ = false;
  std::atomic<bool> stop_{false};  // the job under way is to end
  std::thread thread_;
};

}  // namespace velodi::ui
