// The end of the desktop session: the session manager's end of session, SIGTERM or SIGHUP.
// The copy then leaves the room as if its window had closed, so the room's count stays right.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace velodi {

class SessionEnd : public QObject {
  Q_OBJECT

 public:
  // Catches SIGTERM and SIGHUP and the session manager's end of session for as long as the
  // object lives. Signals are turned into an event on the window thread through a pipe, since
  // a signal handler may do nothing but write to it.
  SessionEnd();
  ~SessionEnd() override;

 private:
  void end_session();

  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace velodi
