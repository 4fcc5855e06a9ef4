// The transcript: the chat file's lines as last loaded, shown read-only.
//
// The view keeps the lines it shows as loaded (bytes) and draws only the lines in sight,
// each decoded by its own encoding (widget_text.h) and wrapped to the width of the view, so neither memory nor the time a
// reload takes grows with more than the file itself: a chat file of a hundred megabytes costs
// its own size plus its line index, and a post that adds a line on top costs a comparison of
// bytes and the drawing of one screen. There are no scroll bars: the wheel and the keys scroll,
// the newest lines are at the top, and when new lines come the view stays on the lines the user
// was reading, unless they were at the top, where the newest lines appear. Text can be selected
// with the mouse (or all of it with Ctrl+A) and copied with Ctrl+C.
#pragma once

#include <QFrame>
#include <QString>
#include <QTextLayout>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>

#include "line_list.h"

namespace velodi::ui {

class TranscriptView : public QFrame {
  Q_OBJECT

 public:
  explicit TranscriptView(QWidget* parent);
  ~TranscriptView() override;

  // Shows the lines, in order; answers whether anything changed. Lines equal to the ones shown
  // change nothing.
  bool show_lines(LineList lines);

  // The lines shown, as loaded.
  const LineList& lines() const { return lines_; }

  // Line i as the view shows it.
  QString line_text(std::size_t i) const;

  // The first line in view, and whether the view is at the very top.
  std::size_t top_line() const { return top_line_; }
  bool at_top() const { return top_line_ == 0 && top_row_ == 0; }

  // Scrolls by rows of wrapped text: down for positive counts, up for negative ones.
  void scroll_rows(int rows);

  // Selects everything; the selected text as shown, lines joined by "\n"; copies it.
  void select_all();
  QString selected_text() const;
  void copy() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  // A place in the text: a line and a character position in it as shown.
  struct Spot {
    std::size_t line = 0;
    int column = 0;
    bool operator<(const Spot& o) const { return line < o.line || (line == o.line && column < o.column); }
    bool operator==(const Spot& o) const { return line == o.line && column == o.column; }
  };

  // Line i laid out at the view's width, made when first needed and kept while in sight.
  QTextLayout& layout_of(std::size_t i) const;
  int rows_of(std::size_t i) const;
  int text_width() const;
  void forget_layouts();
  Spot spot_at(QPoint point) const;
  // Where a line that stood at index `old_index` before new lines came stands now, or nothing
  // when it was itself replaced.
  std::optional<std::size_t> moved_line(std::size_t old_index) const;

  LineList lines_;
  std::size_t top_line_ = 0;
  int top_row_ = 0;  // rows of the top line scrolled out of sight
  std::optional<Spot> anchor_;
  std::optional<Spot> cursor_;

  // How the last change moved the old lines: old lines [0, kept_front_) stayed at their index,
  // old lines from old_tail_ on moved by tail_shift_, the ones between were replaced.
  std::size_t kept_front_ = 0;
  std::size_t old_tail_ = 0;
  long long tail_shift_ = 0;

  mutable std::unordered_map<std::size_t, std::unique_ptr<QTextLayout>> layouts_;
};

}  // namespace velodi::ui
