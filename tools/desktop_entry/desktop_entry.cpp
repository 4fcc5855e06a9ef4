// desktop_entry: lays a desktop entry for the chat program in its program folder, with the
// program's icon as a PNG beside it, so that a file manager can start the program, or the entry
// can be copied into an applications menu.
//
//   desktop_entry [--named-after-folder] FOLDER [ARGUMENT...]
//
// writes FOLDER/velodi2.desktop, which starts FOLDER/velodi2 by its absolute path, in FOLDER,
// with the arguments given (none when none are given), and FOLDER/velodi2.png. The entry is
// named "Velodi2", or with --named-after-folder "Velodi2 (NAME)", NAME the folder's own name,
// so that two copies are told apart in a menu, a launcher or a dock. Exit code 0 on success, 1
// when a file cannot be written, 2 for a wrong command line.
#include <QGuiApplication>
#include <QPixmap>
#include <QString>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "boxes.h"
#include "pictures.h"
#include "runtime_folder.h"

namespace {

constexpr int kIconSize = 128;

// One argument of the Exec key: quoted when it holds a character the key reserves, with the
// characters that a quoted argument reserves escaped; a literal % is doubled in any case.
std::string exec_argument(std::string_view argument) {
  const bool quote = argument.empty() || argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (const char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

// A value of a desktop entry key of string type: backslashes and control characters escaped.
std::string string_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// The entry's name: the program's, with the folder's own name after it when asked (when that
// name reads as UTF-8, which a desktop entry must be).
std::string entry_name(const std::string& folder, bool named_after_folder) {
  const std::string program = velodi::kAppTitle;
  if (!named_after_folder) return program;
  const std::string own = folder.substr(folder.find_last_of('/') + 1);
  const QByteArray bytes = QByteArray::fromStdString(own);
  if (own.empty() || QString::fromUtf8(bytes).toUtf8() != bytes) return program;
  return program + " (" + own + ")";
}

std::string desktop_entry(const std::string& folder, const std::vector<std::string>& arguments,
                          bool named_after_folder) {
  std::string exec = exec_argument(folder + "/velodi2");
  for (const auto& a : arguments) exec += " " + exec_argument(a);
  const std::string name = string_value(entry_name(folder, named_after_folder));
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Version=1.4\n";
  entry += "Name=" + name + "\n";
  entry += "Name[ja]=" + name + "\n";
  entry += "Comment=Chat with the people who share a folder on the local network\n";
  entry += "Comment[ja]=ローカルネットワークでフォルダを共有する人たちとチャットします\n";
  entry += "Exec=" + string_value(exec) + "\n";
  entry += "Path=" + string_value(folder) + "\n";
  entry += "Icon=" + string_value(folder + "/velodi2.png") + "\n";
  entry += "Terminal=false\n";
  entry += "Categories=Network;Chat;\n";
  return entry;
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  const bool named_after_folder = argc >= 2 && std::string_view(argv[1]) == "--named-after-folder";
  const int first = named_after_folder ? 2 : 1;
  if (argc <= first || argv[first][0] != '/') {
    std::fprintf(stderr,
                 "usage: desktop_entry [--named-after-folder] FOLDER [ARGUMENT...]  (FOLDER an absolute path)\n");
    return 2;
  }
  std::string folder = argv[first];
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::vector<std::string> arguments(argv + first + 1, argv + argc);

  // The icon is drawn off screen: no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  velodi::settle_runtime_folder();
  int app_argc = 1;
  QGuiApplication app(app_argc, argv);

  const std::string entry_path = folder + "/velodi2.desktop";
  const std::string icon_path = folder + "/velodi2.png";
  if (!write_file(entry_path, desktop_entry(folder, arguments, named_after_folder))) {
    std::fprintf(stderr, "desktop_entry: cannot write %s\n", entry_path.c_str());
    return 1;
  }
  ::chmod(entry_path.c_str(), 0755);  // file managers start only entries marked executable
  if (!velodi::ui::program_icon_at(kIconSize).save(QString::fromStdString(icon_path), "PNG")) {
    std::fprintf(stderr, "desktop_entry: cannot write %s\n", icon_path.c_str());
    return 1;
  }
  return 0;
}
