// The lines that came from other copies while the main window was not the active window, and
// how the user hears of them anywhere on the desktop.
//
// Each such line counts as unread. While any are, the window asks for attention (its
// _NET_WM_STATE and, on X11, the urgency hint of its WM_HINTS), its icon carries the count (so
// the taskbar and the Alt+Tab list show it), docks show it on the program's entry, and one
// desktop notification shows the newest line and how many more came; later lines replace that
// notification, whose summary names the program and the room. A line that names this copy (LineMarks::names_me) makes it urgent. Clicking
// the notification brings the window to the front and activates it; the window becoming active
// clears all of it and closes the notification. The caption never changes.
//
// While the window is the active one, the lines from other copies are told to a screen reader
// instead, as a notification it says (line_announcer.h).
//
// This copy's own lines never count: a line this copy wrote is remembered until it comes back
// on top of the chat file (at the next refresh), and then passed over once.
#pragma once

#include <QObject>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "desktop_alerts.h"

class QWidget;

namespace velodi::ui {

class LineAnnouncer;
class LineMarks;
class TranscriptView;

class UnreadLines : public QObject {
  Q_OBJECT

 public:
  // For window, whose transcript is view; marks tell which lines name this copy. The desktop is
  // alerts, or this session's (desktop::session_desktop) when none is given.
  UnreadLines(QWidget* window, TranscriptView* view, const LineMarks* marks,
              std::unique_ptr<desktop::DesktopAlerts> alerts = nullptr);
  ~UnreadLines() override;

  // The view's lines changed (after a show_lines that answered true): the lines it put on top
  // that this copy did not write count as unread, unless the window is the active one.
  void lines_shown();
  // A line this copy wrote on top of the chat file (its bytes), not to count when it comes back.
  void wrote(std::string line);
  // The chat file the lines come from (its path as set.dat names it): the notification's
  // summary names its room (desktop::notice_summary).
  void set_chat_file(const std::string& path) { chat_file_ = path; }

  // The unread lines, and whether one of them names this copy.
  int count() const { return count_; }
  bool urgent() const { return urgent_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Passes over a line this copy wrote: answers whether line is one, forgetting it.
  bool own_line(std::string_view line);
  void clear();
  void bring_window_forward();

  QWidget* window_;
  TranscriptView* view_;
  const LineMarks* marks_;
  LineAnnouncer* announcer_;
  std::unique_ptr<desktop::DesktopAlerts> alerts_;
  std::deque<std::string> written_;  // oldest first
  std::string chat_file_;
  int count_ = 0;
  bool urgent_ = false;
};

}  // namespace velodi::ui
