#include "transcript_view.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLine>
#include <QTextOption>
#include <QWheelEvent>
#include <algorithm>
#include <cstring>
#include <utility>

#include "widget_text.h"

namespace velodi::ui {

namespace {

constexpr int kMargin = 3;                  // between the frame and the text
constexpr int kWheelStepPerRow = 40;        // one notch of the wheel (120) scrolls three rows
constexpr std::size_t kMostLinesOnTop = 10000;
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// How many lines at the top of the new list come before the old lines, when the old lines
// stand unchanged in the new list (new lines on top, and maybe below); kNotFound otherwise.
// Both lists keep their file form in one buffer, so each candidate is one comparison of bytes.
std::size_t lines_on_top(const LineList& old_lines, const LineList& new_lines) {
  if (old_lines.empty() || new_lines.size() < old_lines.size()) return kNotFound;
  const std::string& old_text = old_lines.text();
  const std::string& new_text = new_lines.text();
  const std::size_t most = std::min(new_lines.size() - old_lines.size(), kMostLinesOnTop);
  for (std::size_t top = 0; top <= most; ++top) {
    const std::size_t at = new_lines.start_of(top);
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

TranscriptView::TranscriptView(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
  setFocusPolicy(Qt::StrongFocus);  // first in the tab order of the main window
  setCursor(Qt::IBeamCursor);
}

TranscriptView::~TranscriptView() = default;

QString TranscriptView::line_text(std::size_t i) const { return to_widget(lines_.item(i)); }

bool TranscriptView::show_lines(LineList lines, LineList* replaced) {
  if (lines.text() == lines_.text()) {
    if (replaced != nullptr) *replaced = std::move(lines);
    return false;
  }

  // Work out where the old lines went.
  kept_front_ = 0;
  old_tail_ = 0;
  tail_shift_ = 0;
  if (const std::size_t top = lines_on_top(lines_, lines); top != kNotFound) {
    tail_shift_ = static_cast<long long>(top);  // a post: every old line moved down by the lines on top
  } else if (!lines_.empty() && !lines.empty()) {
    kept_front_ = common_prefix(lines_, lines);
    old_tail_ = lines_.size() - common_suffix(lines_, lines, kept_front_);
    tail_shift_ = static_cast<long long>(lines.size()) - static_cast<long long>(lines_.size());
  } else {
    old_tail_ = lines_.size();  // nothing to follow
  }

  if (!at_top()) {
    if (const auto moved = moved_line(top_line_)) {
      top_line_ = *moved;
    } else {
      top_line_ = kept_front_;
      top_row_ = 0;
    }
  }
  if (anchor_ && cursor_) {
    const auto a = moved_line(anchor_->line);
    const auto c = moved_line(cursor_->line);
    if (a && c) {
      anchor_->line = *a;
      cursor_->line = *c;
    } else {
      anchor_.reset();
      cursor_.reset();
    }
  }

  std::swap(lines_, lines);
  if (replaced != nullptr) *replaced = std::move(lines);
  forget_layouts();
  if (top_line_ >= lines_.size()) {
    top_line_ = lines_.empty() ? 0 : lines_.size() - 1;
    top_row_ = 0;
  }
  if (!lines_.empty() && top_row_ >= rows_of(top_line_)) top_row_ = 0;
  update();
  return true;
}

std::optional<std::size_t> TranscriptView::moved_line(std::size_t old_index) const {
  if (old_index < kept_front_) return old_index;
  if (old_index >= old_tail_) return static_cast<std::size_t>(static_cast<long long>(old_index) + tail_shift_);
  return std::nullopt;
}

int TranscriptView::text_width() const { return std::max(1, contentsRect().width() - 2 * kMargin); }

QTextLayout& TranscriptView::layout_of(std::size_t i) const {
  auto& slot = layouts_[i];
  if (!slot) {
    slot = std::make_unique<QTextLayout>(line_text(i), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    slot->setTextOption(option);
    slot->setCacheEnabled(true);
    slot->beginLayout();
    qreal y = 0;
    for (QTextLine row = slot->createLine(); row.isValid(); row = slot->createLine()) {
      row.setLineWidth(text_width());
      row.setPosition(QPointF(0, y));
      y += row.height();
    }
    slot->endLayout();
  }
  return *slot;
}

int TranscriptView::rows_of(std::size_t i) const { return std::max(1, layout_of(i).lineCount()); }

void TranscriptView::forget_layouts() { layouts_.clear(); }

void TranscriptView::scroll_rows(int rows) {
  if (lines_.empty()) return;
  for (; rows > 0; --rows) {
    if (top_row_ + 1 < rows_of(top_line_)) {
      ++top_row_;
    } else if (top_line_ + 1 < lines_.size()) {
      ++top_line_;
      top_row_ = 0;
    } else {
      break;
    }
  }
  for (; rows < 0; ++rows) {
    if (top_row_ > 0) {
      --top_row_;
    } else if (top_line_ > 0) {
      --top_line_;
      top_row_ = rows_of(top_line_) - 1;
    } else {
      break;
    }
  }
  update();
}

void TranscriptView::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);  // the frame
  QPainter painter(this);
  const QRect area = contentsRect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
  painter.setClipRect(area);
  const bool selecting = anchor_ && cursor_ && !(*anchor_ == *cursor_);
  const Spot from = selecting ? std::min(*anchor_, *cursor_) : Spot{};
  const Spot to = selecting ? std::max(*anchor_, *cursor_) : Spot{};

  qreal y = area.top();
  std::size_t i = top_line_;
  for (int skip = top_row_; i < lines_.size() && y < area.bottom(); ++i, skip = 0) {
    QTextLayout& layout = layout_of(i);
    QList<QTextLayout::FormatRange> selection;
    if (selecting && i >= from.line && i <= to.line) {
      QTextLayout::FormatRange range;
      range.start = i == from.line ? from.column : 0;
      const int end = i == to.line ? to.column : static_cast<int>(layout.text().size());
      range.length = end - range.start;
      range.format.setBackground(palette().highlight());
      range.format.setForeground(palette().highlightedText());
      selection.append(range);
    }
    const qreal skipped = layout.lineCount() > skip ? layout.lineAt(skip).y() : 0;
    layout.draw(&painter, QPointF(area.left(), y - skipped), selection, area);
    const QTextLine last = layout.lineAt(std::max(0, layout.lineCount() - 1));
    y += (layout.lineCount() > 0 ? last.y() + last.height() : fontMetrics().lineSpacing()) - skipped;
  }
  // Only the lines in sight keep their layouts.
  for (auto it = layouts_.begin(); it != layouts_.end();) {
    it = it->first < top_line_ || it->first > i ? layouts_.erase(it) : std::next(it);
  }
}

void TranscriptView::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  forget_layouts();  // the wrapping depends on the width
  if (!lines_.empty() && top_row_ >= rows_of(top_line_)) top_row_ = 0;
}

void TranscriptView::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::FontChange) forget_layouts();
}

void TranscriptView::wheelEvent(QWheelEvent* event) {
  const int rows = -event->angleDelta().y() / kWheelStepPerRow;
  scroll_rows(rows != 0 ? rows : (event->angleDelta().y() > 0 ? -1 : 1));
  event->accept();
}

void TranscriptView::keyPressEvent(QKeyEvent* event) {
  const int page = std::max(1, contentsRect().height() / std::max(1, fontMetrics().lineSpacing()) - 1);
  if (event->matches(QKeySequence::Copy)) {
    copy();
  } else if (event->matches(QKeySequence::SelectAll)) {
    select_all();
  } else if (event->key() == Qt::Key_Down) {
    scroll_rows(1);
  } else if (event->key() == Qt::Key_Up) {
    scroll_rows(-1);
  } else if (event->key() == Qt::Key_PageDown) {
    scroll_rows(page);
  } else if (event->key() == Qt::Key_PageUp) {
    scroll_rows(-page);
  } else if (event->key() == Qt::Key_Home) {
    top_line_ = 0;
    top_row_ = 0;
    update();
  } else if (event->key() == Qt::Key_End && !lines_.empty()) {
    top_line_ = lines_.size() - 1;
    top_row_ = 0;
    update();
  } else {
    QFrame::keyPressEvent(event);
  }
}

TranscriptView::Spot TranscriptView::spot_at(QPoint point) const {
  if (lines_.empty()) return Spot{};
  const QRect area = contentsRect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
  qreal y = area.top();
  for (std::size_t i = top_line_; i < lines_.size(); ++i) {
    const QTextLayout& layout = layout_of(i);
    for (int r = i == top_line_ ? top_row_ : 0; r < layout.lineCount(); ++r) {
      const QTextLine row = layout.lineAt(r);
      if (point.y() < y + row.height() || y >= area.bottom()) {
        return Spot{i, row.xToCursor(point.x() - area.left())};
      }
      y += row.height();
    }
  }
  const std::size_t last = lines_.size() - 1;
  return Spot{last, static_cast<int>(line_text(last).size())};
}

void TranscriptView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  anchor_ = cursor_ = spot_at(event->position().toPoint());
  update();
}

void TranscriptView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || !anchor_) return QFrame::mouseMoveEvent(event);
  cursor_ = spot_at(event->position().toPoint());
  update();
}

void TranscriptView::select_all() {
  if (lines_.empty()) return;
  anchor_ = Spot{0, 0};
  cursor_ = Spot{lines_.size() - 1, static_cast<int>(line_text(lines_.size() - 1).size())};
  update();
}

QString TranscriptView::selected_text() const {
  if (!anchor_ || !cursor_ || *anchor_ == *cursor_) return QString();
  const Spot from = std::min(*anchor_, *cursor_);
  const Spot to = std::max(*anchor_, *cursor_);
  QString text;
  for (std::size_t i = from.line; i <= to.line; ++i) {
    const QString line = line_text(i);
    const int start = i == from.line ? from.column : 0;
    const int end = i == to.line ? to.column : static_cast<int>(line.size());
    if (i != from.line) text += QLatin1Char('\n');
    text += line.mid(start, end - start);
  }
  return text;
}

void TranscriptView::copy() const {
  const QString text = selected_text();
  if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

}  // namespace velodi::ui
