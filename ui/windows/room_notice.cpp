/*
 * Stacks notice rows in a frame laid over the bottom of another widget. rows_ and keys_ run in
 * parallel, so index i means the same notice in both, and they must grow and shrink together.
 * Adding, rewording or taking away a notice ends in place(), which measures the rows again, or in
 * hide() when none is left.
 */
#include "room_notice.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace velodi::ui {

// The strip is a sibling of over, so over's geometry() can be used as it stands in place(). over
// must already have its parent here.
RoomNotice::RoomNotice(QWidget* over) : QFrame(over->parentWidget()), over_(over) {
  setObjectName(QStringLiteral("RoomNotice"));
  setFrameShape(QFrame::Box);
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::ToolTipBase));
  colours.setColor(QPalette::WindowText, colours.color(QPalette::ToolTipText));
  setPalette(colours);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 2, 2, 2);
  layout->setSpacing(2);
  over_->installEventFilter(this);
  hide();
}

void RoomNotice::show_notice(const QString& key, const QString& text) {
  const auto shown = std::find(keys_.begin(), keys_.end(), key);
  if (shown != keys_.end()) {
    rows_[static_cast<std::size_t>(shown - keys_.begin())]->findChild<QLabel*>()->setText(text);
    place();
    return;
  }
  auto* row = new QWidget(this);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(text, row);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* close = new QToolButton(row);
  close->setText(QStringLiteral("×"));
  close->setAutoRaise(true);
  close->setToolTip(QStringLiteral("閉じる"));
  close->setAccessibleName(QStringLiteral("閉じる"));
  line->addWidget(label, 1);
  line->addWidget(close, 0, Qt::AlignTop);
  layout()->addWidget(row);
  rows_.push_back(row);
  keys_.push_back(key);
  // The button finds its row by pointer, as a row's index drops when an older one goes.
  connect(close, &QToolButton::clicked, this, [this, row] {
    const auto at = std::find(rows_.begin(), rows_.end(), row);
    if (at != rows_.end()) dismiss(static_cast<int>(at - rows_.begin()));
  });
  // Shown before it is measured: a layout leaves a hidden row out of its height.
  show();
  row->show();
  place();
  raise();
}

QStringList RoomNotice::texts() const {
  QStringList all;
  for (const QWidget* row : rows_) all << row->findChild<QLabel*>()->text();
  return all;
}

void RoomNotice::dismiss(int i) {
  if (i < 0 || i >= static_cast<int>(rows_.size())) return;
  // Copied first, because remove() erases the key that the signal still has to carry.
  const QString key = keys_[static_cast<std::size_t>(i)];
  remove(i);
  emit dismissed(key);
  if (rows_.empty()) {
    hide();
  } else {
    place();
  }
}

void RoomNotice::withdraw(const QString& key) {
  const auto at = std::find(keys_.begin(), keys_.end(), key);
  if (at == keys_.end()) return;
  remove(static_cast<int>(at - keys_.begin()));
  if (rows_.empty()) {
    hide();
  } else {
    place();
  }
}

void RoomNotice::remove(int i) {
  if (i < 0 || i >= static_cast<int>(rows_.size())) return;
  QWidget* row = rows_[static_cast<std::size_t>(i)];
  rows_.erase(rows_.begin() + i);
  keys_.erase(keys_.begin() + i);
  // Hidden at once so that the place() that follows no longer counts it. Deletion waits for the
  // event loop, since the click being handled may come from this row's own button.
  row->hide();
  row->deleteLater();
}

bool RoomNotice::eventFilter(QObject* watched, QEvent* event) {
  if (watched == over_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) place();
  return QFrame::eventFilter(watched, event);
}

int RoomNotice::wanted_height(int width) {
  // Drops cached sizes, so that a text just replaced counts in the height.
  layout()->invalidate();
  layout()->activate();
  return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
}

void RoomNotice::place() {
  // As wide as the transcript, as high as its notices need, at most two thirds of it (the
  // notices are few, one per key, and each keeps its text short).
  const QRect area = over_->geometry();
  // For an area at y 40, 300 high, bottom() is 339: notices needing 50 start at 290, and the limit
  // is 200.
  const int height = std::min(wanted_height(area.width()), area.height() * 2 / 3);
  setGeometry(area.x(), area.bottom() + 1 - height, area.width(), height);
}

}  // namespace velodi::ui
