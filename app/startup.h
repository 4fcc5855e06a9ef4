// Start-up: the three windows created in order, each running its own start-of-life logic.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Unit1.h"

namespace velodi {

// Creates the main window (which joins the room), the settings dialog (which reads set.dat)
// and the About box, for the program folder exe_dir. The dialog and the About box belong to
// the main window. An error during any of this is shown in the error box; the windows made so
// far are dropped, no close handler runs, and nothing is returned. default_encoding is what the
// main window writes into a room none of whose lines is above ASCII.
std::unique_ptr<ui::TForm1> create_windows(const std::string& exe_dir,
                                           TextEncoding default_encoding = TextEncoding::utf8);

// The same for the program folder that find_folder gives (settings_folder, when the program
// starts); an error it raises is shown in the error box like the others, and no window is made.
std::unique_ptr<ui::TForm1> create_windows(const std::function<std::string()>& find_folder,
                                           TextEncoding default_encoding = TextEncoding::utf8);

}  // namespace velodi
