// The transcript: the chat file's lines as last loaded, shown read-only in a text box.
//
// The view keeps the lines it shows as loaded (bytes), so whatever is written back to the chat
// file is those bytes, never a round trip through the widget.
#pragma once

#include <QPlainTextEdit>

#include "line_list.h"

namespace velodi::ui {

class TranscriptView : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TranscriptView(QWidget* parent);

  // Shows the lines, in order; answers whether anything on screen changed. Lines equal to the
  // ones shown leave the view, and where the user scrolled it, as it is.
  bool show_lines(LineList lines);

  // The lines shown, as loaded.
  const LineList& lines() const { return lines_; }

 private:
  LineList lines_;
};

}  // namespace velodi::ui
