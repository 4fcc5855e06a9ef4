// The transcript: the chat file's lines as last loaded, shown read-only in a text box.
//
// The view keeps the lines it shows as loaded (bytes). When new lines come, it finds what the
// old and new lines have in common and edits only the rest in the widget: a post puts lines on
// top and an empty line at the bottom, which is two small edits, not a new layout of the whole
// text. The view stays where the user scrolled it, unless they were at the top, where the
// newest lines appear.
#pragma once

#include <QPlainTextEdit>
#include <QStringList>
#include <cstddef>

#include "line_list.h"

namespace velodi::ui {

class TranscriptView : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TranscriptView(QWidget* parent);

  // Shows the lines, in order; answers whether anything changed. Lines equal to the ones shown
  // leave the widget untouched.
  bool show_lines(LineList lines);

  // The lines shown, as loaded.
  const LineList& lines() const { return lines_; }

 private:
  // Replaces the shown lines [at, at + old_count) with new_lines [new_first, new_first + new_count).
  // Lines after the range keep their place relative to it; lines_ is not changed.
  void replace_lines(std::size_t at, std::size_t old_count, const LineList& new_lines, std::size_t new_first,
                     std::size_t new_count);
  // Replaces everything with the given lines.
  void show_all(const LineList& new_lines);

  LineList lines_;
};

// Lines [first, first + count) of list as widget text, joined by "\n".
QString widget_lines(const LineList& list, std::size_t first, std::size_t count);

}  // namespace velodi::ui
