#include "unread_lines.h"

#include <QApplication>
#include <QEvent>
#include <QStringList>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <utility>

#include "boxes.h"
#include "line_announcer.h"
#include "line_marks.h"
#include "notice_text.h"
#include "pictures.h"
#include "transcript_view.h"
#include "urgency_hint.h"

#ifndef VELODI_APP_ID
#error "VELODI_APP_ID must name the program's desktop entry"
#endif

namespace velodi::ui {

namespace {

// Lines this copy wrote that have not come back yet; more are not kept (a line whose save
// failed may never come back).
constexpr std::size_t kMostWritten = 16;
// The notification shows this much of a long line.
constexpr qsizetype kMostBodyCharacters = 200;

// How many more lines came than the one shown: the second line of the notification.
QString more_lines(int more) { return QStringLiteral("（ほか %1 行）").arg(more); }

}  // namespace

UnreadLines::UnreadLines(QWidget* window, TranscriptView* view, const LineMarks* marks,
                         std::unique_ptr<desktop::DesktopAlerts> alerts)
    : QObject(window),
      window_(window),
      view_(view),
      marks_(marks),
      announcer_(new LineAnnouncer(view->parentWidget())),
      alerts_(std::move(alerts)) {
  if (!alerts_) {
    alerts_ = desktop::session_desktop(desktop::Identity{QString::fromUtf8(kAppTitle), QStringLiteral(VELODI_APP_ID),
                                                         program_icon_at(48).toImage()});
  }
  connect(alerts_.get(), &desktop::DesktopAlerts::activated, this, &UnreadLines::bring_window_forward);
  window_->installEventFilter(this);
}

UnreadLines::~UnreadLines() = default;

void UnreadLines::wrote(std::string line) {
  written_.push_back(std::move(line));
  if (written_.size() > kMostWritten) written_.pop_front();
}

bool UnreadLines::own_line(std::string_view line) {
  const auto found = std::find(written_.begin(), written_.end(), line);
  if (found == written_.end()) return false;
  written_.erase(found);
  return true;
}

void UnreadLines::lines_shown() {
  const auto on_top = view_->lines_put_on_top();
  if (!on_top || *on_top == 0) return;
  int came = 0;
  bool names_me = false;
  QString newest;
  QStringList from_others;  // for a reader, the newest few
  const bool active = window_->isActiveWindow();
  for (std::size_t i = 0; i < *on_top; ++i) {
    if (own_line(view_->lines().item(i))) continue;
    // A long line is looked at as the view lays it out: its beginning.
    const QString text = view_->is_cut(i) ? view_->laid_out_text(i) : view_->line_text(i);
    if (came == 0) newest = text;
    ++came;
    names_me = names_me || marks_->names_me(text);
    if (active && from_others.size() < LineAnnouncer::kMostLinesSaid) from_others << text;
  }
  if (came == 0) return;
  if (active) {
    announcer_->announce(from_others, came);  // read as they come; a reader is told them
    return;
  }

  count_ += came;
  urgent_ = urgent_ || names_me;
  QApplication::alert(window_);
  desktop::set_urgency_hint(window_->windowHandle(), true);
  window_->setWindowIcon(program_icon_with_count(count_));
  alerts_->set_count(count_);
  QString body = desktop::notice_text(newest, kMostBodyCharacters);
  if (count_ > 1) body += QLatin1Char('\n') + more_lines(count_ - 1);
  alerts_->notify(desktop::Notice{desktop::notice_summary(QString::fromUtf8(kAppTitle), chat_file_), body, urgent_});
}

void UnreadLines::clear() {
  if (count_ == 0) return;
  count_ = 0;
  urgent_ = false;
  desktop::set_urgency_hint(window_->windowHandle(), false);
  window_->setWindowIcon(program_icon());
  alerts_->set_count(0);
  alerts_->withdraw();
}

void UnreadLines::bring_window_forward() {
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

bool UnreadLines::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::ActivationChange && window_->isActiveWindow()) clear();
  return QObject::eventFilter(watched, event);
}

}  // namespace velodi::ui
