// Start-up: the three windows created in order, each running its own start-of-life logic.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "main_window.h"
#include "settings_folder.h"

namespace velodi {

// Creates the main window (which joins the room), the settings dialog (which reads set.dat)
// and the About box, for the program folder exe_dir. The dialog and the About box belong to
// the main window. An error during any of this is shown in the error box; the windows made so
// far are dropped, no close handler runs, and nothing is returned. default_encoding is what the
// main window writes into a room none of whose lines is above ASCII.
std::unique_ptr<ui::MainWindow> create_windows(const std::string& exe_dir,
                                               TextEncoding default_encoding = TextEncoding::utf8);

// The same for the place of the settings that find_place gives (settings_place, when the
// program starts): set.dat read from its read_from folder, saved by the settings dialog into its
// save_to folder. An error find_place raises is shown in the error box like the others, and no
// window is made.
std::unique_ptr<ui::MainWindow> create_windows(const std::function<SettingsPlace()>& find_place,
                                               TextEncoding default_encoding = TextEncoding::utf8);

}  // namespace velodi
