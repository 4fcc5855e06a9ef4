/*
 * Turns signals and Qt's quit notice into calls on the main window. The signal handler writes one
 * byte to a pipe, and the notifier on its read end runs on_end from the event loop. Both paths
 * leave the window alone until running_ is set.
 */
#include "session_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>

#include "main_window.h"
#include "boxes.h"

namespace velodi {

namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void on_end_signal(int) {
  const char byte = 1;
  const ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

SessionEnd::SessionEnd() {
  // Non-blocking on both ends: the drain loop below stops once the pipe is empty, and the handler
  // cannot hang on a full one.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    notifier_ = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
      char byte = 0;
      while (::read(signal_pipe[0], &byte, 1) == 1) {
      }
      on_end();
    });
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
  }
  // The session manager ends a program by telling it to quit; the room is left then.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
    if (running_ && ui::the_main_window != nullptr) ui::the_main_window->leave_quietly();
  });
}

SessionEnd::~SessionEnd() {
  // The handlers go first, so that a later signal does not write to a closed descriptor.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  for (int& fd : signal_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void SessionEnd::on_end() {
  ended_ = true;
  stop_showing_boxes();
  if (running_ && ui::the_main_window != nullptr) ui::the_main_window->end_session();
}

}  // namespace velodi
