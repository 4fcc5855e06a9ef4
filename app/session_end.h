// The end of the desktop session: SIGTERM, SIGHUP, or the session manager ending the program.
// The copy then leaves the room as if its window had closed, so the room's count stays right.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace velodi {

class SessionEnd : public QObject {
  Q_OBJECT

 public:
  // Catches SIGTERM and SIGHUP for as long as the object lives. Signals are turned into an
  // event on the window thread through a pipe, since a signal handler may do nothing but write
  // to it. Until program_running(), an end of the session is only remembered (and an open box
  // closed), since the windows are still being made.
  SessionEnd();
  ~SessionEnd() override;

  // Whether the session ended before the program was running.
  bool ended() const { return ended_; }

  // From now on an end of the session leaves the room and ends the program at once.
  void program_running() { running_ = true; }

 private:
  void on_end();

  QSocketNotifier* notifier_ = nullptr;
  bool running_ = false;
  bool ended_ = false;
};

}  // namespace velodi
