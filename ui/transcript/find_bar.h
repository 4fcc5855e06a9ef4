// The find bar: Ctrl+F opens it under the transcript, and what is typed in it is searched for
// in the transcript's lines as it is typed.
//
// Matching folds case for Latin letters and full- and half-width forms of ASCII, and takes
// Japanese as it stands (text_match.h). Enter and F3 go to the next match downwards (older
// lines), Shift+Enter and Shift+F3 upwards, round past the last and the first; the match is
// selected and scrolled into view, and the bar says "N / M" (while the count still grows,
// followed by "…") or that nothing was found. Escape closes the bar and gives the focus back
// where it was.
//
// The search runs on a thread of its own (transcript_search.h): the window never waits for it,
// whatever the room's size. The matches follow the lines as new ones come: lines put on top are
// searched as they come, and when lines were replaced the search starts again. Matches are kept
// as a count per line, so even a match in every line of a large room costs little memory; the
// place of a match within its line is found when it is shown.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "transcript_search.h"

class QLabel;
class QLineEdit;
class QToolButton;

namespace velodi::ui {

class TranscriptView;

class FindBar : public QWidget {
  Q_OBJECT

 public:
  // A bar for view, hidden until opened; its keys (Ctrl+F, F3, Shift+F3) work in window.
  FindBar(TranscriptView* view, QWidget* window);
  ~FindBar() override;

  // Opens the bar under the transcript (which gives up the bar's height while it is open), with
  // the focus in its field and the field's text selected; a text already there is searched
  // again.
  void open();
  // Closes the bar and gives the focus back where it was when the bar opened.
  void close_bar();
  // Goes to the next match downwards (older), or upwards; round past the end.
  void next();
  void previous();
  // The view's lines changed (after a show_lines that answered true).
  void lines_shown();

  // What the bar shows and knows, for tests and measurements.
  QLineEdit* field() const { return field_; }
  QString status() const;
  // Whether the search is still going through the lines.
  bool searching() const { return searching_; }
  // How many matches were found so far, and the number of the one shown (from 1).
  std::size_t match_count() const { return total_; }
  std::optional<std::size_t> current_number() const;
  // The line of the match shown, if any.
  std::optional<std::size_t> current_line() const;

 signals:
  // A match was selected and scrolled into view.
  void match_shown();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The matches in one line. The line is counted from the bottom of the lines the search began
  // with, less the lines that came below them since (below_): lines put on top (a post) move
  // no entry, and the empty line each save adds at the bottom moves all of them at once.
  struct Entry {
    std::size_t from_bottom = 0;
    std::uint32_t count = 0;
  };

  void search_again(bool pick);
  void take_report(TranscriptSearch::Report report);
  std::size_t line_of(const Entry& entry) const { return shown_count_ - 1 - (entry.from_bottom + below_); }
  // The entry of line, counted as the view now shows it.
  Entry entry_of(std::size_t line, std::uint32_t count) const { return Entry{shown_count_ - 1 - line - below_, count}; }
  // Shows match k of entry index, whose number is ordinal.
  void show_match(std::size_t index, std::uint32_t k, std::size_t ordinal);
  // The first entry at or below line, or the last above it.
  std::optional<std::size_t> first_at_or_below(std::size_t line) const;
  std::optional<std::size_t> last_above(std::size_t line) const;
  std::size_t ordinal_of(std::size_t index) const;
  void show_status();
  void place();

  TranscriptView* view_;
  QLineEdit* field_ = nullptr;
  QLabel* status_ = nullptr;
  QToolButton* up_ = nullptr;
  QToolButton* down_ = nullptr;
  QToolButton* close_ = nullptr;
  QPointer<QWidget> return_focus_;
  int taken_height_ = 0;  // what the transcript gave up for the bar while it is open

  QString needle_;  // folded
  std::uint64_t job_ = 0;
  bool searching_ = false;
  std::size_t shown_count_ = 0;  // the view's lines, as the entries count them
  // The lines the search began with, and how many came below them since.
  std::size_t searched_count_ = 0;
  std::size_t below_ = 0;
  // Matches in lines that came below while the search was still going: they follow its last
  // report.
  std::vector<Entry> tail_;
  std::deque<Entry> entries_;    // top to bottom
  std::size_t total_ = 0;
  bool capped_ = false;  // the search kept no more lines than its most: older ones may match too
  std::optional<std::size_t> current_;  // index into entries_
  std::uint32_t current_k_ = 0;
  std::size_t ordinal_ = 0;
  // What waits for more of the search: picking the first match at or below anchor_ (after the
  // text changed), a next past the last match found so far, a previous round past the first.
  bool pick_ = false;
  std::size_t anchor_ = 0;
  std::size_t picked_to_ = 0;  // entries before this one are above anchor_
  bool next_waits_ = false;
  bool last_waits_ = false;
  TranscriptSearch search_;
};

}  // namespace velodi::ui
