// Velodi2: a chat program for people who share a folder on a local network.
//
// Start-up creates the three windows in order (the main window, which joins the room; the
// settings dialog, which reads set.dat; the About box), then runs the event loop until the
// main window closes. An error during start-up is shown in the error box and ends the program.
#include <QApplication>
#include <exception>
#include <memory>

#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"
#include "boxes.h"
#include "file_hold.h"
#include "pictures.h"
#include "session_end.h"
#include "settings.h"

int main(int argc, char** argv) {
  using namespace velodi;
  ignore_file_size_signal();
  QApplication app(argc, argv);  // the program takes no arguments of its own
  QApplication::setApplicationName(QString::fromUtf8(kAppTitle));
  QApplication::setQuitOnLastWindowClosed(false);  // only the main window's close ends it
  QApplication::setWindowIcon(ui::program_icon());
  SessionEnd session_end;

  std::unique_ptr<ui::TForm1> main_window;
  try {
    main_window = std::make_unique<ui::TForm1>(program_folder());
    new ui::TForm2(main_window.get(), program_folder());  // owned by the main window
    new ui::TForm3(main_window.get());
  } catch (const std::exception& e) {
    if (!main_window) ui::Form1 = nullptr;  // its construction did not finish
    boxes().error(e.what());
    return 0;
  }
  main_window->show();
  QApplication::exec();
  return 0;
}
