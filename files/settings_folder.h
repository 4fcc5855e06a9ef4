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
// set.dat names the files this copy writes (the chat file, the chat log file) and the handle
// name it writes into them, so whoever can change set.dat chooses what this copy writes, and
// where. The user's folder is therefore used only when it is the user's own: a folder (not a
// symbolic link) owned by the effective user that neither group nor others may write, and so
// are set.dat and ch.dat in it (regular files, not links). Anything else is refused before a
// byte is read or written there, and the program does not start. The folder's files are made
// mode 0600 whatever the umask, so that a umask of 002 does not make them refused on the next
// start. A portable copy's set.dat beside the program is the user's choice of place and stays
// usable; when others may write it or its folder, the start says so once (settings_warning).
//
//   settings_place()           at start-up: where set.dat is read and where it is saved
//   settings_warning()         at start-up: the warning about a set.dat that others may write
//   write_settings()           (settings.h) goes through check_own_file in the user's folder
//

// Errors carry the path that could not be made, as the windows would show it.
#pragma once

#include <optional>
#include <string>

#include "errors.h"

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

// Why a folder or a file of the user's settings is not the user's own.
enum class NotOwn {
  link,          // a symbolic link
  not_regular,   // a file that is not a regular file (a folder, a FIFO, a device)
  other_owner,   // owned by another user than the effective one
  others_write,  // group or others may write it
};

// The user's settings folder, or set.dat or ch.dat in it, is not the user's own. what() is
// the message the error box shows, naming the path (a folder without its "/" at the end):
//   設定フォルダ <path> はシンボリックリンクのため使えません
//   設定フォルダ <path> の所有者が自分ではないため使えません
//   設定フォルダ <path> は他のユーザーが書き込めるため使えません
// and for a file 設定ファイル <path> with the same endings, or
//   設定ファイル <path> は通常のファイルではないため使えません
class NotOwnSettingsError : public FileError {
 public:
  NotOwnSettingsError(const std::string& path, bool folder, NotOwn why);
  const std::string& path() const { return path_; }
  NotOwn why() const { return why_; }

 private:
  std::string path_;
  NotOwn why_;
};

// Checks that folder (with or without "/" at its end) is the user's own, as it is (lstat: a
// link is refused, not followed). Raises NotOwnSettingsError, and EFCreateError for the path of
// set.dat as the main window forms it when there is no folder there.
void check_own_folder(const std::string& folder);

// Checks the file at path in the user's own folder: looked at with lstat, then opened with
// O_NOFOLLOW (never blocking, never becoming the terminal) and looked at again through the
// opened descriptor, so that a file put in its place in between is judged, not the one before.
// A missing file passes, or with create is made, mode 0600 (the user's alone). Raises
// NotOwnSettingsError; a file that is there but cannot be opened (no read access) is judged by
// lstat alone, and its load or save then raises its own error.
void check_own_file(const std::string& path, bool create = false);

// Whether folder (with or without "/" at its end) is the user's folder that the settings place
// was last found in and checked (check_own_folder, then its set.dat and ch.dat) in this process.
bool is_own_folder(const std::string& folder);

// Makes folder, with its missing parents (each mode 0700, the user's alone), checks that it and
// the set.dat and ch.dat in it are the user's own, and when it holds no set.dat, lays the
// first-run marker and then a set.dat of three empty lines (each mode 0600). A set.dat that is
// there is left as it is, and so is the marker then. Raises NotOwnSettingsError before anything
// is written when the folder or one of its files is not the user's own (a set.dat that is a
// dangling link, too); EFCreateError for the path of set.dat as the main window forms it when
// the folder cannot be made, and for the file's path when the marker or set.dat cannot be
// written.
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
// prepare_user_folder. The user's folder is checked as prepare_user_folder checks it in both
// cases, before anything is read from it or written into it. Raises what they raise.
SettingsPlace settings_place_for(const std::string& program_dir, bool writable);

// settings_place_for the running program's folder (program_folder) and whether it is writable
// (folder_writable). Raises what program_folder and settings_place_for raise.
SettingsPlace settings_place();

// The warning a start shows about the set.dat of a folder that is not the user's own folder (a
// program folder), or nothing when none is due: when group or others may write set.dat there
// (the file a link leads to, when it is one), or it is owned by another user than this one or
// root, or group or others may write the folder itself (and so put another set.dat in its
// place), whoever can write it chooses the files this copy writes. The path is named as
// folder + "set.dat":
//   設定ファイル <path> は他のユーザーも書き込めます。書き込める人が、このコピーが書き込むファイルを選べます
//   設定ファイル <path> のフォルダは他のユーザーも書き込めます。書き込める人が、このコピーが書き込むファイルを選べます
// A set.dat that is not there, or cannot be looked at, draws no warning (its load tells).
// Never raises.
std::optional<std::string> settings_warning(const std::string& folder);

}  // namespace velodi
