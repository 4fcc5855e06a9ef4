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
  if (static_cast<int>(rows_.size()) >= kMostShown) dismiss(0);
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
  connect(close, &QToolButton::clicked, this, [this, row] {
    const auto at = std::find(rows_.begin(), rows_.end(), row);
    if (at != rows_.end()) dismiss(static_cast<int>(at - rows_.begin()));
  });
  place();
  show();
  raise();
}

QStringList RoomNotice::texts() const {
  QStringList all;
  for (const QWidget* row : rows_) all << row->findChild<QLabel*>()->text();
  return all;
}

void RoomNotice::dismiss(int i) {
  if (i < 0 || i >= static_cast<int>(rows_.size())) return;
  QWidget* row = rows_[static_cast<std::size_t>(i)];
  rows_.erase(rows_.begin() + i);
  row->hide();
  row->deleteLater();
  if (rows_.empty()) {
    hide();
  } else {
    place();
  }
}

bool RoomNotice::eventFilter(QObject* watched, QEvent* event) {
  if (watched == over_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) place();
  return QFrame::eventFilter(watched, event);
}

void RoomNotice::place() {
  // As wide as the transcript, as high as its notices need, at most half the transcript.
  const QRect area = over_->geometry();
  const int width = area.width();
  layout()->activate();
  const int wanted = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
  const int height = std::min(wanted, area.height() / 2);
  setGeometry(area.x(), area.bottom() + 1 - height, width, height);
}

}  // namespace velodi::ui
