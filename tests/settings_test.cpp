// The settings file, the first-run marker and the program folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "errors.h"
#include "settings.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

TEST(ProgramFolder, IsTheExecutablesFolderEndingWithASeparator) {
  const std::string folder = program_folder();
  // An ASSERT, since back() on an empty string is undefined; the test has to stop here if no
  // folder was found.
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // The cut falls just after the last slash, so a bare name with no slash gives an empty folder.
  EXPECT_EQ(folder_of("/opt/velodi2/velodi2"), "/opt/velodi2/");
  EXPECT_EQ(folder_of("velodi2"), "");
}

TEST(ProgramFolder, WithoutTheProgramsOwnPathSetDatCannotBeOpened) {
  TempDir dir;
  struct {
    const char* name;
    const char* link_target;  // nullptr: no link at all (no /proc)
    const char* folder;       // nullptr: EFOpenError for set.dat
  } const cases[] = {
      {"no link", nullptr, nullptr},
      {"a full path", "/opt/v/velodi2", "/opt/v/"},
      {"the root folder", "/velodi2", "/"},
      {"a name without a folder", "velodi2", nullptr},
  };
  for (const auto& c : cases) {
    // Each case has its own link name, as symlink() fails when the name already exists.
    const std::string link = dir.file(std::string("exe-") + c.name);
    if (c.link_target != nullptr) {
      // The targets need not exist: symlink() stores the text without checking it.
      ASSERT_EQ(::symlink(c.link_target, link.c_str()), 0) << c.name;
    }
    if (c.folder != nullptr) {
      EXPECT_EQ(program_folder_from(link), c.folder) << c.name;
      continue;
    }
    try {
      program_folder_from(link);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EFOpenError& e) {
      EXPECT_STREQ(e.what(), "ファイル set.dat は開けません") << c.name;
    }
  }
}

// The folder already ends with a slash and the main window's form adds another. POSIX reads
// repeated slashes as one, so both forms open the same set.dat, which the tests below rely on when
// they write through one and read through the other.
TEST(SettingsPaths, FormsOfTheMainWindowAndTheDialog) {
  EXPECT_EQ(main_settings_path("/opt/v/"), "/opt/v//set.dat");
  EXPECT_EQ(marker_path("/opt/v/"), "/opt/v//ch.dat");
  EXPECT_EQ(dialog_settings_path("/opt/v/"), "/opt/v/set.dat");
}

TEST(Settings, WrittenAsThreeLinesAndReadByteForByte) {
  TempDir dir;
  const std::string folder = dir.path() + "/";
  // Four old lines, so that the byte comparison after the save would show any left behind.
  write_bytes(dialog_settings_path(folder), "old\r\nlines\r\nthree\r\nfourth\r\n");
  EXPECT_EQ(read_setting(main_settings_path(folder), kLogPathLine), "three");

  write_settings(dialog_settings_path(folder), "/room/chat.txt", " 太郎 >x ", "");
  // The empty third value still gets its own CRLF, so reading line index 2 gives "" instead of
  // raising.
  EXPECT_EQ(read_bytes(dialog_settings_path(folder)), "/room/chat.txt\r\n 太郎 >x \r\n\r\n");
  EXPECT_EQ(read_setting(main_settings_path(folder), kHandleNameLine), " 太郎 >x ");
  EXPECT_EQ(read_setting(main_settings_path(folder), kLogPathLine), "");
}

TEST(Settings, MissingFileAndShortFileRaise) {
  TempDir dir;
  const std::string folder = dir.path() + "/";
  const std::string path = main_settings_path(folder);
  try {
    read_setting(path, kChatPathLine);
    ADD_FAILURE() << "no error";
  } catch (const EFOpenError& e) {
    // The message quotes the path as passed, double slash included.
    EXPECT_EQ(std::string(e.what()), "ファイル " + dir.path() + "//set.dat は開けません");
  }
  // One line means only index 0 exists; kLogPathLine asks for index 2, the number shown in the
  // message.
  write_bytes(path, "one\r\n");
  try {
    read_setting(path, kLogPathLine);
    ADD_FAILURE() << "no error";
  } catch (const EStringListError& e) {
    EXPECT_STREQ(e.what(), "リストのインデックスが範囲を超えています (2)");
  }
}

TEST(Marker, PresentUntilRemoved) {
  TempDir dir;
  const std::string marker = marker_path(dir.path() + "/");
  EXPECT_FALSE(marker_present(marker));
  remove_marker(marker);  // missing: ignored
  write_bytes(marker, "anything");
  EXPECT_TRUE(marker_present(marker));
  remove_marker(marker);
  EXPECT_FALSE(marker_present(marker));
}

}  // namespace
}  // namespace velodi
