#include "transcript_view.h"

#include <QScrollBar>

#include "widget_text.h"

namespace velodi::ui {

TranscriptView::TranscriptView(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setUndoRedoEnabled(false);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Read-only text boxes take no focus by default; this one is first in the tab order.
  setFocusPolicy(Qt::StrongFocus);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

bool TranscriptView::show_lines(LineList lines) {
  if (lines.text() == lines_.text()) return false;
  QString text = to_widget(lines.text());
  // The file form ends every line with CR LF; the text box wants lines joined by "\n".
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  setPlainText(text);
  lines_ = std::move(lines);
  return true;
}

}  // namespace velodi::ui
