#include "transcript_view.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>
#include <cstring>

#include "widget_text.h"

namespace velodi::ui {

namespace {

// How many lines at the top of the new list come before the old lines, when the old lines
// stand unchanged in the new list; npos otherwise. Both lists keep their file form in one
// buffer, so each candidate is one comparison of bytes.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
constexpr std::size_t kMostLinesOnTop = 10000;

std::size_t lines_on_top(const LineList& old_lines, const LineList& new_lines) {
  if (old_lines.empty() || new_lines.size() < old_lines.size()) return kNotFound;
  const std::string& old_text = old_lines.text();
  const std::string& new_text = new_lines.text();
  const std::size_t most = std::min(new_lines.size() - old_lines.size(), kMostLinesOnTop);
  for (std::size_t top = 0; top <= most; ++top) {
    const std::size_t at = new_lines.start_of(top);
    if (new_text.size() - at < old_text.size()) break;
    if (new_lines.start_of(top + old_lines.size()) - at != old_text.size()) continue;
    if (std::memcmp(new_text.data() + at, old_text.data(), old_text.size()) == 0) return top;
  }
  return kNotFound;
}

std::size_t common_prefix(const LineList& a, const LineList& b) {
  const std::size_t most = std::min(a.size(), b.size());
  std::size_t n = 0;
  while (n < most && a.item(n) == b.item(n)) ++n;
  return n;
}

std::size_t common_suffix(const LineList& a, const LineList& b, std::size_t prefix) {
  const std::size_t most = std::min(a.size(), b.size()) - prefix;
  std::size_t n = 0;
  while (n < most && a.item(a.size() - 1 - n) == b.item(b.size() - 1 - n)) ++n;
  return n;
}

}  // namespace

QString widget_lines(const LineList& list, std::size_t first, std::size_t count) {
  if (count == 0) return QString();
  const std::size_t from = list.start_of(first);
  const std::size_t to = list.start_of(first + count) - 2;  // without the last CR LF
  QString text = to_widget(std::string_view(list.text()).substr(from, to - from));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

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
  if (lines_.empty() || lines.empty()) {
    show_all(lines);
  } else if (const std::size_t top = lines_on_top(lines_, lines); top != kNotFound) {
    // The old lines stand unchanged in the new ones: lines came on top and at the bottom.
    const std::size_t bottom = lines.size() - top - lines_.size();
    replace_lines(lines_.size(), 0, lines, top + lines_.size(), bottom);  // bottom first: top indexes hold
    replace_lines(0, 0, lines, 0, top);
  } else {
    const std::size_t prefix = common_prefix(lines_, lines);
    const std::size_t suffix = common_suffix(lines_, lines, prefix);
    replace_lines(prefix, lines_.size() - prefix - suffix, lines, prefix, lines.size() - prefix - suffix);
  }
  lines_ = std::move(lines);
  return true;
}

void TranscriptView::show_all(const LineList& new_lines) {
  // Inserted piece by piece, so that a large file never stands in memory as one more whole
  // converted copy beside the document.
  constexpr std::size_t kPiece = 65536;
  clear();
  QTextCursor cursor(document());
  cursor.beginEditBlock();
  for (std::size_t first = 0; first < new_lines.size(); first += kPiece) {
    const std::size_t count = std::min(kPiece, new_lines.size() - first);
    cursor.insertText(first > 0 ? QLatin1Char('\n') + widget_lines(new_lines, first, count)
                                : widget_lines(new_lines, first, count));
  }
  cursor.endEditBlock();
  verticalScrollBar()->setValue(0);
}

void TranscriptView::replace_lines(std::size_t at, std::size_t old_count, const LineList& new_lines,
                                   std::size_t new_first, std::size_t new_count) {
  if (old_count == 0 && new_count == 0) return;
  QTextDocument* doc = document();
  const std::size_t shown = lines_.size();
  // Where the user's view stands: its first line, and whether it is at the top.
  QScrollBar* bar = verticalScrollBar();
  const bool at_top = bar->value() == 0;
  const QTextBlock top_block = firstVisibleBlock();
  const int top_number = top_block.blockNumber();
  const int line_in_block = bar->value() - top_block.firstLineNumber();

  const QString text = widget_lines(new_lines, new_first, new_count);
  QTextCursor cursor(doc);
  cursor.beginEditBlock();
  const auto block_at = [doc](std::size_t i) { return doc->findBlockByNumber(static_cast<int>(i)); };
  if (at + old_count < shown) {
    // Lines follow the edited range: replace from its first line to the start of the next one.
    cursor.setPosition(block_at(at).position());
    cursor.setPosition(block_at(at + old_count).position(), QTextCursor::KeepAnchor);
    cursor.insertText(new_count > 0 ? text + QLatin1Char('\n') : QString());
  } else if (at > 0) {
    // The range runs to the end: replace from the end of the line before it.
    const QTextBlock before = block_at(at - 1);
    cursor.setPosition(before.position() + before.length() - 1);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.insertText(new_count > 0 ? QLatin1Char('\n') + text : QString());
  } else {
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
  }
  cursor.endEditBlock();

  // Keep the user's view on the same lines when the edit was above them.
  if (!at_top && static_cast<std::size_t>(top_number) >= at) {
    const auto shifted = static_cast<long long>(top_number) + static_cast<long long>(new_count) -
                         static_cast<long long>(old_count);
    const QTextBlock same = doc->findBlockByNumber(static_cast<int>(std::max(shifted, 0LL)));
    bar->setValue(same.firstLineNumber() + line_in_block);
  } else if (at_top) {
    bar->setValue(0);
  }
}

}  // namespace velodi::ui
