// The transcript: the chat file's lines as last loaded, shown read-only.
//
// The view keeps the lines it shows as loaded (bytes) and draws only the lines in sight, each
// decoded by its own encoding (widget_text.h) and wrapped to the width of the view, so neither
// memory nor the time a reload takes grows with more than the file itself: a chat file of a
// hundred megabytes costs its own size plus its line index, and a post that adds a line on top costs a comparison of bytes and the
// drawing of one screen. A line longer than a few kilobytes is drawn only up to there, followed
// by a mark saying that the rest is left out: laying text out costs more than its length, and
// a line of megabytes would hold the window for seconds. Selection and copy still give the
// whole line.
//
// There are no scroll bars: the wheel and the keys scroll, the newest lines are at the top.
// When new lines come the view stays on the lines the user was reading, unless they were at
// the top, where the newest lines appear; while the user is away from the top, a mark at the
// top edge counts the lines that came above, until the view goes back to the top. End shows
// the last lines that hold text, not the empty lines at the bottom of a room that has lived a
// while.
//
// Text is selected with the mouse (a double click selects a word, a triple click a line, a drag
// past the top or bottom edge scrolls), or all of it with Ctrl+A; Ctrl+C or the right-click
// menu copies it. A selection is also offered as the X11 primary selection.
//
// A screen reader reads the view as text (transcript_accessible.h): the lines as shown, a long
// line's beginning with its mark, joined by "\n". While a reader runs, the view tells it of
// lines that came, of the selection and of the mark; while none runs, nothing of this is made.
#pragma once

#include <QFrame>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTextLayout>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "line_list.h"
#include "line_placement.h"
#include "room_text.h"

class QAction;
class QKeyEvent;
class QMenu;
class QTimer;

namespace velodi::ui {

class ShownOffsets;

class TranscriptView : public QFrame {
  Q_OBJECT

 public:
  explicit TranscriptView(QWidget* parent);
  ~TranscriptView() override;

  // Where the lines shown stand in lines loaded after them (line_placement.h).
  using Placement = LinePlacement;
  // Which lines the view shows: a number that every change of them makes new.
  std::uint64_t shown_serial() const { return shown_serial_; }

  // Shows the lines, in order; answers whether anything changed. Lines equal to the ones shown
  // change nothing. replaced, if given, gets the lines the view no longer holds (the ones it
  // showed before, or the equal ones given), so that their storage can be reused. placed, when
  // it was worked out from the lines shown now, saves comparing them again.
  bool show_lines(LineList lines, LineList* replaced = nullptr, const Placement* placed = nullptr);

  // The lines shown, as loaded.
  const LineList& lines() const { return lines_; }

  // The encoding of the room the lines come from (room_encoding()): a line that both encodings
  // read is shown in it.
  void set_room_encoding(TextEncoding room);
  TextEncoding room_encoding() const { return room_encoding_; }

  // Line i as the view shows it, whole.
  QString line_text(std::size_t i) const;
  // Line i as it is laid out: the whole line, or for a long one its beginning and the mark
  // that says the rest is left out.
  QString laid_out_text(std::size_t i) const;
  bool is_cut(std::size_t i) const;

  // The first line in view, the last line wholly in view, and whether the view is at the very
  // top.
  std::size_t top_line() const { return top_line_; }
  std::size_t bottom_line() const;
  bool at_top() const { return top_line_ == 0 && top_row_ == 0; }

  // How many lines came above the view since the user last was at the top; the mark shows it.
  std::size_t new_lines_above() const { return new_above_; }

  // Scrolls by rows of wrapped text: down for positive counts, up for negative ones. Scrolling
  // down stops with the last line that holds text at the top.
  void scroll_rows(int rows);
  // Goes to the top (clearing the mark), or to the end: the last line that holds text at the
  // bottom of the view.
  void go_to_top();
  void go_to_end();

  // The keys the input line passes on, as they scroll the transcript: Page Up, Page Down,
  // Ctrl+Home and Ctrl+End. Answers whether the key was one of them.
  bool scroll_for_key(const QKeyEvent& event);

  // Selects everything; the selected text as shown, lines joined by "\n"; copies it.
  void select_all();
  QString selected_text() const;
  void copy() const;

  // The right-click menu's commands.
  QAction* copy_action() const { return copy_action_; }
  QAction* select_all_action() const { return select_all_action_; }

  // The text offered as the primary selection: the last selection made, following its lines
  // when new lines come.
  QString offered_text() const;

  // The text as a screen reader reads it. A place in it is a line and a column of the line as
  // shown (in a long line, columns past its beginning fall on the mark); offsets count UTF-16
  // characters from the top, each line followed by one "\n" but the last. Only the lines asked
  // about are decoded: the characters before an offset are counted when it is first asked
  // for, and kept while only lines on top come (see shown_offsets.h).
  struct Place {
    std::size_t line = 0;
    int column = 0;
    bool operator==(const Place& o) const { return line == o.line && column == o.column; }
  };
  // A line's bytes as the view shows them: decoded, and for a long line its beginning and the
  // mark; and the length of that without decoding valid UTF-8.
  static QString shown_text_of(std::string_view line, TextEncoding room = TextEncoding::utf8);
  QString shown_text(std::size_t i) const { return shown_text_of(lines_.item(i), room_encoding_); }
  int shown_length(std::size_t i) const;
  // Where the mark of a long line begins in the line as shown; -1 for another line.
  int mark_column(std::size_t i) const { return cut_length(i); }
  long long offset_of(Place place) const;
  // The place at an offset; past the end, the end of the last line.
  Place place_at(long long offset) const;
  long long shown_size() const;
  // A large room is counted for a reader on a thread apart (shown_offsets.h): until that count
  // is done, the offsets, the size and the places are those of the lines counted so far, from
  // the top. Whether it is done; and a wait for it, for tests and benchmarks (the window never
  // waits for it).
  bool shown_offsets_counted() const;
  void wait_shown_offsets() const;
  // The selection, from its start to its end, as shown; nothing when none or an empty one.
  std::optional<std::pair<Place, Place>> shown_selection() const;
  // Selects from one place to another as a drag does (an empty one leaves a caret there), or
  // nothing.
  void select_shown(Place from, Place to);
  // Drops the selection; what was offered as the primary selection stays offered.
  void clear_selection();
  // The caret a reader follows: the start of the selection (of an empty one too: where the
  // user clicked), else the start of the line at the top of the view.
  Place caret() const;
  // Where the character at a place stands, in the view's coordinates; empty when it is out of
  // sight. The "\n" after a line is a narrow box after its last character.
  QRect character_rect(Place place) const;
  // The place of the character under a point of the view; nothing where no character is
  // (outside the text, past the end of a row).
  std::optional<Place> character_at(QPoint point) const;
  // Brings a line into sight, at the top unless it is in sight already.
  void show_line(std::size_t i);
  // The mark for new lines: its text, and where it stands while new_lines_above() is not 0.
  QString new_lines_mark() const;
  QRect new_lines_mark_rect() const;

  // What the window adds to the transcript (the find bar, links, marked lines) reaches it
  // through these.

  // A line's bytes as the view shows them whole (line_text) in a room of encoding room. It uses
  // no view, so it may run on any thread.
  static QString whole_text(std::string_view bytes, TextEncoding room);
  // How the last change of the lines (a show_lines that answered true) kept the lines shown
  // before: how many new lines it put on top of them when they all stayed below those, whole
  // and in order (more lines may have come below them too); nothing when some were replaced.
  std::optional<std::size_t> lines_put_on_top() const;
  // Formats added to each line as it is laid out, given its index and its text as laid out
  // (for a long line, the part before the mark): links, a highlight. Setting them lays out the
  // lines in sight again.
  using LineFormats = std::function<QList<QTextLayout::FormatRange>(std::size_t line, const QString& text)>;
  void set_line_formats(LineFormats formats);
  // A format that holds this property (true) draws its range as a left-to-right run of its own,
  // isolated from the text around it (as between U+2066 and U+2069): neither direction controls
  // nor right-to-left letters before or after it reorder it. Only the drawing changes; columns,
  // the text of the line, selection and copy stay as they are.
  static constexpr int kLeftToRightApart = QTextFormat::UserProperty + 1;
  // Selects the characters [from, to) of line i (columns of the whole line) and scrolls the view
  // so that they are in sight. The selection is not offered as the primary selection.
  void show_range(std::size_t i, int from, int to);

 signals:
  // The right-click menu is about to open for a point of the view; what is connected may add
  // commands to it (they come first).
  void context_menu_opening(QMenu* menu, QPoint at);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // A place in the text: a line and a character position in the whole line.
  struct Spot {
    std::size_t line = 0;
    int column = 0;
    bool operator<(const Spot& o) const { return line < o.line || (line == o.line && column < o.column); }
    bool operator==(const Spot& o) const { return line == o.line && column == o.column; }
  };
  // A stretch of text from one spot to another, in either order.
  struct Range {
    Spot anchor;
    Spot cursor;
    bool empty() const { return anchor == cursor; }
    Spot from() const { return std::min(anchor, cursor); }
    Spot to() const { return std::max(anchor, cursor); }
  };
  // Line i laid out at the view's width; for a long line, its beginning and the mark.
  struct Laid {
    QTextLayout layout;
    // The line as laid out (the whole line, or its beginning and the mark); the layout's own
    // text also holds the direction controls that set runs apart (kLeftToRightApart).
    QString text;
    int cut_at = -1;  // characters of the line laid out before the mark; -1 when whole
    // Where those controls were put: each before the character of text at that position, in
    // order.
    std::vector<int> added;
    // A position in text as a position in the layout, and back (a position on an added control
    // is the character after it).
    int to_layout(int at) const;
    int from_layout(int at) const;
  };

  // Line i laid out, made when first needed and kept while in sight.
  Laid& laid_out(std::size_t i) const;
  int rows_of(std::size_t i) const;
  int text_width() const;
  QRect text_area() const;
  int page_rows() const;
  void forget_layouts();
  // A column at the end of line i, whole: its length in characters, or for a long line a
  // column past any of its characters (its length is not counted: that would mean decoding
  // megabytes on the window's thread).
  int line_end(std::size_t i) const;
  // The last line that holds more than blanks; 0 when none does.
  std::size_t last_text_line() const;
  // A column of the whole line as a position in its layout, and back.
  int laid_out_column(std::size_t line, int column) const;
  int line_column(std::size_t line, int laid_out) const;
  // The place under a point of the view, or the character under it.
  Spot spot_at(QPoint point, bool on_character = false) const;
  // The same with the column in the line as laid out.
  Spot laid_out_spot_at(QPoint point, bool on_character) const;
  QString text_of(const Range& range) const;
  // Where a line that stood at index `old_index` before new lines came stands now, or nothing
  // when it was itself replaced.
  std::optional<std::size_t> moved_line(std::size_t old_index) const;
  // Keeps the layouts of lines that only moved (the same bytes lay out the same), under their
  // new indexes; drops the others.
  void carry_layouts();
  void follow(std::optional<Range>& range) const;
  // After the view moved: at the top, the mark goes. A reader is told of the mark and of the
  // caret when they changed.
  void moved();
  void select(Range range);
  // After the selection changed: a reader is told of it.
  void selection_changed();
  // The characters of line i's beginning before the mark, for a long line; -1 for another.
  int cut_length(std::size_t i) const;
  // A column of the whole line as a column of the line as shown, and back.
  int shown_column(std::size_t line, int column) const;
  int whole_column(std::size_t line, int shown) const;
  ShownOffsets& offsets() const;
  // After lines came or went: the offsets follow, and a reader is told what changed. old_lines
  // are the lines shown before; on_top is how many came on top of them unchanged, or -1.
  void lines_changed(const LineList& old_lines, std::size_t on_top);
  void offer_selection();
  void autoscroll();

  LineList lines_;
  std::size_t top_line_ = 0;
  int top_row_ = 0;  // rows of the top line scrolled out of sight
  std::size_t new_above_ = 0;
  std::optional<Range> selection_;
  std::optional<Range> offered_;  // offered as the primary selection

  // How the last change moved the old lines: old lines [0, kept_front_) stayed at their index,
  // old lines from old_tail_ on moved by tail_shift_, the ones between were replaced.
  std::size_t kept_front_ = 0;
  std::size_t old_tail_ = 0;
  long long tail_shift_ = 0;

  QTimer* autoscroll_ = nullptr;
  QPoint drag_point_;  // where the mouse is while a selection is dragged
  bool dragging_ = false;
  quint64 double_click_time_ = 0;  // of the last double click, for a triple click
  QPoint double_click_point_;
  bool double_clicked_ = false;

  QAction* copy_action_ = nullptr;
  QAction* select_all_action_ = nullptr;

  mutable std::unordered_map<std::size_t, std::unique_ptr<Laid>> layouts_;
  TextEncoding room_encoding_ = TextEncoding::utf8;
  std::uint64_t shown_serial_ = 0;

  // Made at the first question of a screen reader, kept in step with the lines from then on.
  mutable std::unique_ptr<ShownOffsets> offsets_;
  // What a reader was last told (or would have been, had one been running).
  std::size_t told_mark_ = 0;
  Place told_caret_;

  LineFormats line_formats_;
};

}  // namespace velodi::ui
