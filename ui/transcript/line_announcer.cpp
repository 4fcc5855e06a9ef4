#include "line_announcer.h"

#include <QAccessible>

#include "notice_text.h"

namespace velodi::ui {

namespace {

// A reader is told each line at most this long.
constexpr qsizetype kMostCharactersSaid = 200;

}  // namespace

LineAnnouncer::LineAnnouncer(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("LineAnnouncer"));
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(0, 0, 0, 0);
  show();
}

void LineAnnouncer::announce(const QStringList& newest, qsizetype count) {
  if (newest.isEmpty() || !QAccessible::isActive()) return;
  QStringList said;
  for (qsizetype i = 0; i < newest.size() && i < kMostLinesSaid; ++i) {
    said << desktop::notice_text(newest[i], kMostCharactersSaid);
  }
  if (count > said.size()) said << QStringLiteral("ほか %1 行").arg(count - said.size());
  setAccessibleName(said.join(QLatin1Char('\n')));
  // Shown anew each time: a reader says a notification when it is shown.
  QAccessibleEvent shown(this, QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&shown);
}

}  // namespace velodi::ui
