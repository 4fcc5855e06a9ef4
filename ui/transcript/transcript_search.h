// The find bar's search through the transcript's lines, on a thread of its own, so that a search
// through a room of a hundred megabytes never holds the window.
//
// A search counts the matches in each line as the view shows it whole (TranscriptView::whole_text),
// folded as text_match.h folds, from the newest line (the first) on. It goes through the room's
// text as it was read, for the bytes the needle may stand in (needle_bytes.h), and decodes only
// the lines that hold them; a needle those bytes cannot tell, or lines that are not the text's
// own (added with breaks in them), are searched line by line, each decoded. It
// reports what it found in batches: the first as soon as a match is found, then every few tens
// of milliseconds, and a last one when it is done. A new search stops the one under way; a
// report of an older search may still arrive and is told apart by its job number.
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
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
#include "needle_bytes.h"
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
  // Has the search's thread, while it waits, get ready for a first search (the find bar opened).
  void prepare();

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
  // The two ways through the lines: each line decoded, or the text searched for the needle's
  // bytes.
  void search_lines(Job& job);
  void search_text(Job& job, NeedleBytes& bytes);
  // Takes a hit into report; answers whether the search is to end (the most lines found).
  bool take_hit(Report& report, Hit hit, std::size_t lines, std::size_t& found, bool& reported,
                std::chrono::steady_clock::time_point& last_report);

  Reporter reporter_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Job> next_;         // the job to take up next
  bool quit_ = false;
  bool prepare_ = false;
  std::atomic<bool> stop_{false};  // the job under way is to end
  std::thread thread_;
};

}  // namespace velodi::ui
