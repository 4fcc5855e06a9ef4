// Where a copy keeps set.dat and ch.dat: beside the program, or in a folder of the user's own.
//
// A copy whose program folder the user can write (a copy laid out in a folder of its own, in
// dist/ or on a share) keeps its settings beside the program. An installed program's folder
// (/usr/bin) is not the user's to write, so each user's settings go to a folder of their own:
// $XDG_CONFIG_HOME/velodi2/, or ~/.config/velodi2/ when XDG_CONFIG_HOME is not set. That
// folder is made on the first start with a set.dat of three empty lines and the first-run
// marker, so the first start asks for the settings as a copy laid out by hand does.
//
// A program folder that cannot be written but holds a set.dat of its own (a portable copy laid
// out ready on a read-only share) is read as the settings until the user's folder has a set.dat:
// the settings dialog saves into the user's folder, which is read from then on.
//
//   settings_place()           at start-up: where set.dat is read and where it is saved
//

// Errors carry the path that could not be made, as the windows would show it.
#pragma once

#include <string>

namespace velodi {

// The name of the per-user folder inside the user's configuration folder.
inline constexpr const char* kUserFolderName = "velodi2";

// Whether this process may create and delete files in folder: access(2) with W_OK and X_OK for
// the effective user and groups. A read-only file system answers no, also for root.
bool folder_writable(const std::string& folder);

// The per-user folder, ending with "/", from the values of XDG_CONFIG_HOME and HOME (nullptr
// when unset): XDG_CONFIG_HOME + "/velodi2/" when it is an absolute path, else HOME +
// "/.config/velodi2/" (a value that is empty or not absolute counts as unset). When HOME gives
// nothing either, the home folder of the user's account is taken. Raises EFOpenError for
// "set.dat", the name alone, when there is no home folder at all.
std::string user_folder(const char* xdg_config_home, const char* home);

// Makes folder, with its missing parents (each mode 0700, the user's alone), and when it holds
// no set.dat, lays the first-run marker and then a set.dat of three empty lines. A set.dat
// that is there (even one that cannot be read) is left as it is, and so is the marker then.
// Raises EFCreateError for the path of set.dat as the main window forms it when the folder
// cannot be made, and for the file's path when the marker or set.dat cannot be written.
void prepare_user_folder(const std::string& folder);

// Where a copy's settings are read from and saved to, each a folder ending with "/". The
// first-run marker is looked for where set.dat is read.
struct SettingsPlace {
  std::string read_from;
  std::string save_to;
};

// The place of the settings for the program whose folder is program_dir (ending with "/"):
// program_dir itself when writable says so. Otherwise the user's folder (user_folder of the
// environment's values) once it holds a set.dat; before that, program_dir when it holds one,
// with the user's folder made (empty) to save into; else the user's folder made ready by
// prepare_user_folder. Raises what they raise.
SettingsPlace settings_place_for(const std::string& program_dir, bool writable);

// settings_place_for the running program's folder (program_folder) and whether it is writable
// (folder_writable). Raises what program_folder and settings_place_for raise.
SettingsPlace settings_place();

}  // namespace velodi
