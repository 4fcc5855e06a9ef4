#include "settings.h"

#include <unistd.h>

#include <vector>

#include "errors.h"
#include "line_file.h"
#include "line_list.h"
#include "settings_folder.h"

namespace velodi {

namespace {
constexpr const char* kSettingsFileName = "set.dat";
}  // namespace

std::string folder_of(const std::string& executable_path) {
  const auto cut = executable_path.rfind('/');
  return cut == std::string::npos ? std::string() : executable_path.substr(0, cut + 1);
}

std::string program_folder() { return program_folder_from("/proc/self/exe"); }

std::string program_folder_from(const std::string& self_link) {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink(self_link.c_str(), buffer.data(), buffer.size());
    // Without the program's own path there is no folder to read set.dat from; reading
    // "/set.dat" at the root instead would take another file's settings.
    if (n <= 0) throw EFOpenError(kSettingsFileName);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      const std::string folder = folder_of(std::string(buffer.data(), static_cast<std::size_t>(n)));
      if (folder.empty()) throw EFOpenError(kSettingsFileName);
      return folder;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string main_settings_path(const std::string& folder) { return folder + "/" + kSettingsFileName; }

std::string marker_path(const std::string& folder) { return folder + "/ch.dat"; }

std::string dialog_settings_path(const std::string& folder) { return folder + kSettingsFileName; }

std::string read_setting(const std::string& settings_path, int line_index) {
  return line(load(settings_path), line_index);
}

void write_settings(const std::string& settings_path, const std::string& chat_path,
                    const std::string& handle_name, const std::string& log_path) {
  // In the user's own folder set.dat is never written through a link, and is made the user's
  // alone (mode 0600) when it is not there yet.
  if (is_own_folder(folder_of(settings_path))) check_own_file(settings_path, true);
  LineList list;
  list.add(chat_path);
  list.add(handle_name);
  list.add(log_path);
  save(list, settings_path);
}

bool marker_present(const std::string& marker) { return probe(marker); }

void remove_marker(const std::string& marker) { delete_file(marker); }

}  // namespace velodi
