// The launcher: the desktop entry that desktop_entry lays in a program folder validates, starts
// the program in that folder by its absolute path with exactly the arguments given, and has the
// program's icon beside it.
#include <sys/stat.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <thread>

#include "test_support.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

struct Launch {
  const char* name;
  std::string folder;  // the program folder, inside a temporary folder
  std::vector<std::string> arguments;
  bool named_after_folder;  // as scripts/copy.sh asks
  std::string entry_name;   // the entry's Name (and Name[ja])
};

void PrintTo(const Launch& l, std::ostream* os) { *os << l.name; }

class DesktopEntry : public ::testing::TestWithParam<Launch> {
 protected:
  TempDir temp_;
};

// A stand-in for the program that writes the folder it runs in and its arguments, one a line.
constexpr const char* kRecordingProgram =
    "#!/bin/sh\n"
    "{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$(dirname \"$0\")/started.tmp\"\n"
    "mv \"$(dirname \"$0\")/started.tmp\" \"$(dirname \"$0\")/started.txt\"\n";

TEST_P(DesktopEntry, ValidatesAndStartsTheProgramWithItsArguments) {
  const Launch& l = GetParam();
  const std::string folder = temp_.file(l.folder);
  std::filesystem::create_directory(folder);
  std::vector<std::string> command{DESKTOP_ENTRY_PATH};
  if (l.named_after_folder) command.push_back("--named-after-folder");
  command.push_back(folder);
  command.insert(command.end(), l.arguments.begin(), l.arguments.end());
  ASSERT_EQ(run(command).exit_code, 0);

  const std::string entry = folder + "/velodi2.desktop";
  const RunResult validated = run({"/usr/bin/env", "desktop-file-validate", entry});
  EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
  EXPECT_EQ(validated.out.find("error"), std::string::npos) << validated.out;
  // Named as a menu, a launcher or a dock shows it, also in Japanese.
  const std::string text = read_bytes(entry);
  EXPECT_NE(text.find("\nName=" + l.entry_name + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName[ja]=" + l.entry_name + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nComment[ja]="), std::string::npos) << text;

  const QImage icon(ui::to_widget(folder + "/velodi2.png"));
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.size(), QSize(128, 128));
  EXPECT_NE(icon.pixelColor(64, 64).alpha(), 0) << "the icon is drawn";
  EXPECT_EQ(icon.pixelColor(0, 127).alpha(), 0) << "with a clear background";

  // Started as a desktop would start it.
  write_bytes(folder + "/velodi2", kRecordingProgram);
  ASSERT_EQ(::chmod((folder + "/velodi2").c_str(), 0755), 0);
  ASSERT_EQ(run({"/usr/bin/env", "gio", "launch", entry}).exit_code, 0);
  const std::string started = folder + "/started.txt";
  for (int i = 0; i < 100 && !exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string expected = folder + "\n";
  for (const auto& a : l.arguments) expected += "[" + a + "]\n";
  EXPECT_EQ(read_bytes(started), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DesktopEntry,
    ::testing::Values(Launch{"plain_folder_no_arguments", "dist", {}, false, "Velodi2"},
                      Launch{"folder_with_spaces_and_shell_characters", "my dist $HOME \"x\" `y` \\z (1) it's", {},
                             false, "Velodi2"},
                      Launch{"arguments_passed_on", "dist", {"--room-encoding", "cp932", "50% off", "a\\b", "it's", ""},
                             false, "Velodi2"},
                      // Each copy of scripts/copy.sh is named after its folder.
                      Launch{"named_after_its_folder", "営業部のコピー", {"--room-encoding=cp932"}, true,
                             "Velodi2 (営業部のコピー)"},
                      Launch{"named_after_a_folder_with_a_backslash", "copy \\2", {}, true, "Velodi2 (copy \\\\2)"}),
    [](const ::testing::TestParamInfo<Launch>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace velodi::test
