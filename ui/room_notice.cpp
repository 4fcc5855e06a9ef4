/*
 * Stacks short notices in a strip that floats over the bottom of a sibling widget. rows_ holds the
 * row widgets in the order they were added, and its indices are what dismiss and remove take.
 * Adding or dismissing changes rows_ first and then has place() measure the layout and set the
 * geometry again. The same happens when the watched widget moves or resizes.
 */
#include "room_notice.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace velodi::ui {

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

void RoomNotice::add(const QString& text) {
  if (static_cast<int>(rows_.size()) >= kMostShown) remove(0);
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
  // The row is looked up by pointer at click time, because its index shifts whenever an older row
  // goes.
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
  remove(i);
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
  // Hiding takes the row out of the layout's height at once, though the widget lives on until the
  // event loop deletes it. Deleting it here could destroy the close button while its clicked
  // signal is still running.
  row->hide();
  row->deleteLater();
}

bool RoomNotice::eventFilter(QObject* watched, QEvent* event) {
  if (watched == over_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) place();
  return QFrame::eventFilter(watched, event);
}

int RoomNotice::wanted_height(int width) {
  // Drops the cached sizes, so that rows just shown or hidden count.
  layout()->invalidate();
  layout()->activate();
  return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
}

void RoomNotice::place() {
  // As wide as the transcript, as high as its notices need; notices that would take more than
  // two thirds of it push out the oldest, so that none is shown cut.
  const QRect area = over_->geometry();
  const int limit = area.height() * 2 / 3;
  int height = wanted_height(area.width());
  while (height > limit && rows_.size() > 1) {
    remove(0);
    height = wanted_height(area.width());
  }
  height = std::min(height, limit);
  // QRect::bottom() is top + height - 1, hence the + 1: with y 10, area height 300 and strip
  // height 60, the strip starts at 250 and ends flush.
  setGeometry(area.x(), area.bottom() + 1 - height, area.width(), height);
}

}  // namespace velodi::ui
