#include "settings_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "errors.h"
#include "line_file.h"
#include "line_list.h"
#include "settings.h"

namespace velodi {

namespace {

// A value of an environment variable that names a folder: only an absolute path counts.
bool usable(const char* value) { return value != nullptr && value[0] == '/'; }

// The folder without the "/" at its end (the root stays "/").
std::string without_end_separator(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The home folder of the account of this process's effective user; empty when there is none.
std::string account_home() {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || !usable(found->pw_dir)) return {};
  return found->pw_dir;
}

// Makes folder and each missing folder above it, mode 0700; answers whether each was made or
// was there already (as something: check_own_folder looks at what is there).
bool make_folders(const std::string& folder) {
  std::string path;
  std::size_t at = 0;
  while (at < folder.size()) {
    const std::size_t next = folder.find('/', at + 1);
    path = folder.substr(0, next);
    at = next == std::string::npos ? folder.size() : next;
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Whether nothing at all is at path (not even a link or a file that cannot be read).
bool absent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The path as a message names it: a separator doubled where a folder ending with "/" was
// joined to a name ("x//set.dat") stands once, and a folder loses the "/" at its end.
std::string shown_path(const std::string& path) {
  std::string shown;
  for (const char c : path) {
    if (c == '/' && !shown.empty() && shown.back() == '/') continue;
    shown += c;
  }
  return without_end_separator(shown);
}

std::string not_own_message(const std::string& path, bool folder, NotOwn why) {
  std::string text = folder ? "設定フォルダ " : "設定ファイル ";
  text += shown_path(path);
  switch (why) {
    case NotOwn::link:
      return text + " はシンボリックリンクのため使えません";
    case NotOwn::not_regular:
      return text + " は通常のファイルではないため使えません";
    case NotOwn::other_owner:
      return text + " の所有者が自分ではないため使えません";
    case NotOwn::others_write:
      return text + " は他のユーザーが書き込めるため使えません";
  }
  return text;
}

// Mode bits through which the group or others may change a file, or the entries of a folder.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// What keeps the file or folder that st tells of from being the user's own, if anything. The
// effective user is the one whose files the program writes; for root, a root-owned folder is
// its own as any other user's is theirs.
std::optional<NotOwn> not_own(const struct stat& st, bool folder) {
  if (S_ISLNK(st.st_mode)) return NotOwn::link;
  if (!folder && !S_ISREG(st.st_mode)) return NotOwn::not_regular;
  if (st.st_uid != ::geteuid()) return NotOwn::other_owner;
  if ((st.st_mode & kOthersWrite) != 0) return NotOwn::others_write;
  return std::nullopt;
}

void refuse_unless_own(const std::string& path, const struct stat& st, bool folder) {
  if (const auto why = not_own(st, folder)) throw NotOwnSettingsError(path, folder, *why);
}

// The user's folder that the settings place was found in and checked, without its "/" at the
// end; empty before.
std::mutex own_folder_mutex;
std::string own_folder_checked;

void remember_own_folder(const std::string& folder) {
  const std::lock_guard<std::mutex> lock(own_folder_mutex);
  own_folder_checked = without_end_separator(shown_path(folder));
}

// Makes folder as make_folders does and checks that it, its set.dat and its ch.dat are the
// user's own; remembers it as the user's own folder then.
void make_own_folder(const std::string& folder) {
  if (!make_folders(without_end_separator(folder))) throw EFCreateError(main_settings_path(folder));
  check_own_folder(folder);
  check_own_file(main_settings_path(folder));
  check_own_file(marker_path(folder));
  remember_own_folder(folder);
}

// Whether whoever is not this user (nor root, who may write anything anyway) may change the
// file or folder that st tells of. Others writing a folder with the sticky bit can put new
// files in it but cannot remove or rename this user's.
bool open_to_others(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return false;
  return (st.st_mode & kOthersWrite) != 0;
}

}  // namespace

bool folder_writable(const std::string& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string user_folder(const char* xdg_config_home, const char* home) {
  std::string base;
  if (usable(xdg_config_home)) {
    base = without_end_separator(xdg_config_home);
  } else {
    const std::string home_folder = usable(home) ? std::string(home) : account_home();
    if (home_folder.empty()) throw EFOpenError("set.dat");
    base = without_end_separator(home_folder);
    if (base != "/") base += "/";
    base += ".config";
  }
  if (base != "/") base += "/";
  return base + kUserFolderName + "/";
}

NotOwnSettingsError::NotOwnSettingsError(const std::string& path, bool folder, NotOwn why)
    : FileError(not_own_message(path, folder, why)), path_(shown_path(path)), why_(why) {}

void check_own_folder(const std::string& folder) {
  struct stat st {};
  if (::lstat(without_end_separator(folder).c_str(), &st) != 0) throw EFCreateError(main_settings_path(folder));
  if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) throw EFCreateError(main_settings_path(folder));
  refuse_unless_own(folder, st, true);
}

void check_own_file(const std::string& path, bool create) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) == 0) {
    // A link, a FIFO or a device is refused before it is opened at all.
    refuse_unless_own(path, seen, false);
  } else if (errno != ENOENT || !create) {
    return;  // missing, or out of reach: the load or save that follows tells
  }
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == ELOOP) throw NotOwnSettingsError(path, false, NotOwn::link);
    return;  // gone again, or no read access: the load or save that follows tells
  }
  struct stat held {};
  const bool looked = ::fstat(fd, &held) == 0;
  ::close(fd);
  if (looked) refuse_unless_own(path, held, false);
}

bool is_own_folder(const std::string& folder) {
  const std::lock_guard<std::mutex> lock(own_folder_mutex);
  return !own_folder_checked.empty() && own_folder_checked == without_end_separator(shown_path(folder));
}

void prepare_user_folder(const std::string& folder) {
  make_own_folder(folder);
  const std::string settings = main_settings_path(folder);
  if (!absent(settings)) return;
  // The marker first: a start cut short between the two finds no set.dat and lays both again.
  // Both are made mode 0600 before they are written (write_settings makes set.dat so in the
  // user's own folder), so that the umask cannot leave them open to the group.
  const std::string marker = marker_path(folder);
  check_own_file(marker, true);
  save(LineList(), marker);
  write_settings(settings, "", "", "");
}

SettingsPlace settings_place_for(const std::string& program_dir, bool writable) {
  if (writable) return {program_dir, program_dir};
  const std::string folder = user_folder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (absent(main_settings_path(folder)) && !absent(main_settings_path(program_dir))) {
    // The program's own settings stand until the first save, which goes to the user's folder.
    make_own_folder(folder);
    return {program_dir, folder};
  }
  prepare_user_folder(folder);
  return {folder, folder};
}

SettingsPlace settings_place() {
  const std::string program_dir = program_folder();
  return settings_place_for(program_dir, folder_writable(program_dir));
}

std::optional<std::string> settings_warning(const std::string& folder) {
  const std::string path = shown_path(dialog_settings_path(folder));
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return std::nullopt;
  constexpr const char* kWhoChooses = "他のユーザーも書き込めます。書き込める人が、このコピーが書き込むファイルを選べます";
  if (open_to_others(file)) return "設定ファイル " + path + " は" + kWhoChooses;
  struct stat place {};
  if (::stat(without_end_separator(folder).c_str(), &place) == 0 && open_to_others(place)) {
    return "設定ファイル " + path + " のフォルダは" + kWhoChooses;
  }
  return std::nullopt;
}

}  // namespace velodi
