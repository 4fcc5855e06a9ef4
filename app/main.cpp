// Velodi2: a chat program for people who share a folder on a local network.
//
// Start-up sets the application title, creates the three windows in order and runs the event
// loop until the main window closes. An error during start-up is shown in the error box and
// ends the program. The exit code is always 0.
#include <QApplication>

#include "boxes.h"
#include "file_hold.h"
#include "pictures.h"
#include "session_end.h"
#include "settings.h"
#include "startup.h"

int main(int argc, char** argv) {
  using namespace velodi;
  ignore_file_size_signal();
  QApplication app(argc, argv);  // the program takes no arguments of its own
  QApplication::setApplicationName(QString::fromUtf8(kAppTitle));
  QApplication::setQuitOnLastWindowClosed(false);  // only the main window's close ends it
  QApplication::setWindowIcon(ui::program_icon());
  SessionEnd session_end;

  const auto main_window = create_windows(program_folder);
  if (!main_window) return 0;
  if (session_end.ended()) {
    // The session ended while the windows were being made: leave the room and stop here.
    main_window->leave_quietly();
    return 0;
  }
  session_end.program_running();
  main_window->show();
  QApplication::exec();
  return 0;
}
