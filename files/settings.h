// The settings file set.dat and the first-run marker ch.dat, both in the settings folder (the
// program folder, or the user's own: settings_folder.h).
//
// set.dat is a line file of three lines: the chat file path, the handle name and the chat log
// file path. Lines are used exactly as stored; nothing is trimmed or checked. ch.dat counts
// only by being there: it makes the first start ask for the settings.
#pragma once

#include <string>

namespace velodi {

// Indexes of the three settings lines.
enum SettingLine : int { kChatPathLine = 0, kHandleNameLine = 1, kLogPathLine = 2 };

// The folder of the running executable, ending with "/", found through /proc/self/exe.
// Without it (no /proc) set.dat cannot be found: raises EFOpenError for "set.dat", the name
// alone, as no folder can be shown.
std::string program_folder();

// The folder of the executable that the symbolic link self_link points to, ending with "/".
// Raises EFOpenError for "set.dat" when the link cannot be read.
std::string program_folder_from(const std::string& self_link);

// The folder part of an executable path: everything up to and including its last "/".
std::string folder_of(const std::string& executable_path);

// The paths as the main window forms them: folder + "/set.dat" and folder + "/ch.dat". The
// folder already ends with "/", so the doubled separator stands in messages as formed.
std::string main_settings_path(const std::string& folder);
std::string marker_path(const std::string& folder);

// The path as the settings dialog forms it when it saves: folder + "set.dat".
std::string dialog_settings_path(const std::string& folder);

// Loads the settings file and returns the given line. Raises EFOpenError when the file cannot
// be read, EStringListError when it has no such line.
std::string read_setting(const std::string& settings_path, int line_index);

// Saves the three settings, in order, as the whole settings file. In the user's own settings
// folder (is_own_folder, settings_folder.h) the file is first checked and made as check_own_file
// does, and a file there that is not the user's own raises NotOwnSettingsError with nothing
// written. Raises EFCreateError or EWriteError as save does.
void write_settings(const std::string& settings_path, const std::string& chat_path,
                    const std::string& handle_name, const std::string& log_path);

// Whether the first-run marker is there (a successful probe).
bool marker_present(const std::string& marker);

// Deletes the first-run marker; a failure is ignored.
void remove_marker(const std::string& marker);

}  // namespace velodi
