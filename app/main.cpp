// Velodi2: a chat program for people who share a folder on a local network.
//
// Start-up reads the command line, sets the application title, finds the folder of the
// settings (beside the program, or the user's own when the program's folder cannot be
// written), creates the three windows in order and runs the event loop until the main window
// closes. An error during start-up is shown in the error box and ends the program. A user's
// settings folder that is not the user's own is refused that way before anything in it is read
// or written; a set.dat beside the program that others may write is told of once in a message
// box, and the program goes on. The exit code is 0, 1 after a refused settings folder, or 2
// after a usage error.
#include <QApplication>
#include <iostream>
#include <string>
#include <vector>

#include "boxes.h"
#include "command_line.h"
#include "file_hold.h"
#include "pictures.h"
#include "session_end.h"
#include "settings_folder.h"
#include "runtime_folder.h"
#include "startup.h"

namespace {

int usage_error() {
  std::cerr << velodi::kUsageLine << std::endl;
  return velodi::kUsageExit;
}

// The exit code after the settings folder was refused.
constexpr int kRefusedSettingsExit = 1;

// The place of the settings as settings_place finds it. *refused tells that it raised because
// the user's folder, or a file in it, is not the user's own. Settings read from beside the
// program (not from the checked folder of the user's own) that others may write are told of
// before the windows open.
velodi::SettingsPlace place_of_settings(bool* refused) {
  using namespace velodi;
  try {
    const SettingsPlace place = settings_place();
    if (!is_own_folder(place.read_from)) {
      if (const auto warning = settings_warning(place.read_from)) boxes().message(*warning);
    }
    return place;
  } catch (const NotOwnSettingsError&) {
    *refused = true;
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velodi;
  // The program's own options are read before Qt starts, so a wrong one is told even where no
  // display can be reached; Qt then takes its own options out of the rest.
  std::vector<std::string> rest(argv + 1, argv + argc);
  const auto options = take_options(&rest);
  if (!options) return usage_error();
  std::vector<char*> qt_argv{argv[0]};
  for (std::string& arg : rest) qt_argv.push_back(arg.data());
  qt_argv.push_back(nullptr);
  int qt_argc = static_cast<int>(qt_argv.size()) - 1;

  ignore_file_size_signal();
  settle_runtime_folder();
  QApplication app(qt_argc, qt_argv.data());
  if (qt_argc > 1) return usage_error();  // something that is neither ours nor Qt's
  QApplication::setApplicationName(QString::fromUtf8(kAppTitle));
  QApplication::setQuitOnLastWindowClosed(false);  // only the main window's close ends it
  QApplication::setWindowIcon(ui::program_icon());
  // The installed desktop entry's name, which a Wayland desktop matches the windows with.
  QGuiApplication::setDesktopFileName(QStringLiteral(VELODI_APP_ID));
  SessionEnd session_end;

  bool refused = false;
  const auto main_window = create_windows([&refused] { return place_of_settings(&refused); }, options->room_encoding);
  if (!main_window) return refused ? kRefusedSettingsExit : 0;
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
