#include "settings.h"

#include <unistd.h>

#include <vector>

#include "line_file.h"
#include "line_list.h"

namespace velodi {

std::string folder_of(const std::string& executable_path) {
  const auto cut = executable_path.rfind('/');
  return cut == std::string::npos ? std::string() : executable_path.substr(0, cut + 1);
}

std::string program_folder() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return folder_of(std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string main_settings_path(const std::string& folder) { return folder + "/set.dat"; }

std::string marker_path(const std::string& folder) { return folder + "/ch.dat"; }

std::string dialog_settings_path(const std::string& folder) { return folder + "set.dat"; }

std::string read_setting(const std::string& settings_path, int line_index) {
  return line(load(settings_path), line_index);
}

void write_settings(const std::string& settings_path, const std::string& chat_path,
                    const std::string& handle_name, const std::string& log_path) {
  LineList list;
  list.add(chat_path);
  list.add(handle_name);
  list.add(log_path);
  save(list, settings_path);
}

bool marker_present(const std::string& marker) { return probe(marker); }

void remove_marker(const std::string& marker) { delete_file(marker); }

}  // namespace velodi
