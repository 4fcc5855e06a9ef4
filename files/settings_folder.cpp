#include "settings_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Makes folder and each missing folder above it, mode 0700; answers whether it is there now.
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
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether nothing at all is at path (not even a link or a file that cannot be read).
bool absent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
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

void prepare_user_folder(const std::string& folder) {
  const std::string settings = main_settings_path(folder);
  if (!make_folders(without_end_separator(folder))) throw EFCreateError(settings);
  if (!absent(settings)) return;
  // The marker first: a start cut short between the two finds no set.dat and lays both again.
  save(LineList(), marker_path(folder));
  write_settings(settings, "", "", "");
}

SettingsPlace settings_place_for(const std::string& program_dir, bool writable) {
  if (writable) return {program_dir, program_dir};
  const std::string folder = user_folder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (absent(main_settings_path(folder)) && !absent(main_settings_path(program_dir))) {
    // The program's own settings stand until the first save, which goes to the user's folder.
    if (!make_folders(without_end_separator(folder))) throw EFCreateError(main_settings_path(folder));
    return {program_dir, folder};
  }
  prepare_user_folder(folder);
  return {folder, folder};
}

SettingsPlace settings_place() {
  const std::string program_dir = program_folder();
  return settings_place_for(program_dir, folder_writable(program_dir));
}

}  // namespace velodi
