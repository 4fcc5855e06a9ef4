/*
 * Builds the windows inside one try block, so a standard exception at any step ends in the same
 * cleanup and a null result. The overload taking a folder only wraps it as both read and save
 * place and calls the other.
 */
#include "startup.h"

#include <QApplication>
#include <exception>

#include "settings_dialog.h"
#include "about_box.h"
#include "accessibility.h"
#include "boxes.h"
#include "window_style.h"

namespace velodi {

std::unique_ptr<ui::MainWindow> create_windows(const std::string& exe_dir, TextEncoding default_encoding) {
  // Capturing by reference is enough, since find_place is called before this call returns.
  return create_windows([&exe_dir] { return SettingsPlace{exe_dir, exe_dir}; }, default_encoding);
}

std::unique_ptr<ui::MainWindow> create_windows(const std::function<SettingsPlace()>& find_place,
                                               TextEncoding default_encoding) {
  // Menus, boxes and dialogs are in the windows' font too.
  QApplication::setFont(ui::window_font());
  ui::install_accessibility();
  std::unique_ptr<ui::MainWindow> main_window;
  try {
    const SettingsPlace place = find_place();
    main_window = std::make_unique<ui::MainWindow>(place.read_from, default_encoding);
    new ui::SettingsDialog(main_window.get(), place.read_from, place.save_to);
    new ui::AboutBox(main_window.get());
  } catch (const std::exception& e) {
    main_window.reset();  // with the windows it owns
    // Whichever step threw, all three pointers are cleared, so code that tests them finds null and
    // not a destroyed window.
    ui::the_main_window = nullptr;
    ui::the_settings_dialog = nullptr;
    ui::the_about_box = nullptr;
    boxes().error(e.what());
  }
  return main_window;
}

}  // namespace velodi
