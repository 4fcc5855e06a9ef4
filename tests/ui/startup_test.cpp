// Start-up: the first start, a missing or short set.dat, missing room files, and the join.
#include <QWidget>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>

#include "settings_dialog.h"
#include "line_file.h"
#include "settings.h"
#include "startup.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

// The tests compare these texts for equality with the message boxes collected in boxes_, in the
// order shown, so a change of wording in the program has to be made here too.
const std::string kFirstRun = "Velodi2はこのソフトが初めての起動されたことを感知しました、設定を行ってください";
const std::string kNoChat = "チャットファイルが見つかりません";
const std::string kNoLog = "チャットログファイルが見つかりません";

class StartUp : public ProgramTest {};

TEST_F(StartUp, FirstStartAsksForSettingsWithoutJoining) {
  write_settings();
  write_room("A\r\n", "3\r\n");
  write_bytes(marker(), "");
  const auto window = start();
  ASSERT_TRUE(window);
  EXPECT_EQ(boxes_.messages, std::vector<std::string>{kFirstRun});
  // The same room joined by an ordinary start would read 4 here, so the unchanged 3 shows that
  // this start did not count itself in.
  EXPECT_EQ(read_bytes(log()), "3\r\n");
  EXPECT_FALSE(exists(marker()));
  EXPECT_EQ(window->session().NeedSettings, "1");
  EXPECT_TRUE(window->timer_running());

  // The tick is called directly instead of being waited for. With NeedSettings at "1" it stops the
  // timer and opens the dialog.
  window->Timer1Timer();
  EXPECT_FALSE(window->timer_running());
  EXPECT_TRUE(ui::the_settings_dialog->isVisible());
}

// A copy whose settings are read from one folder and saved into another (a program folder the
// user cannot write, holding a set.dat of its own): it starts as an ordinary start with those
// settings, and from the first OK on reads the settings it saved.
TEST_F(StartUp, SettingsReadFromTheProgramFolderAreSavedIntoTheUsersOwn) {
  write_settings();
  write_room("A\r\n", "3\r\n");
  TempDir user;
  // The folder ends with a separator because exe_dir() does too, which is where the doubled
  // separator in the StartUpFails paths comes from.
  const std::string user_dir = user.path() + "/";
  // The first folder is the one read and the second the one saved to. The second starts out empty,
  // so the name "taro" found below can only come from the first.
  const auto window = create_windows([&] { return SettingsPlace{exe_dir(), user_dir}; });
  ASSERT_TRUE(window);
  EXPECT_TRUE(boxes_.messages.empty());
  EXPECT_EQ(read_bytes(log()), "4\r\n") << "joined with the program folder's settings";
  EXPECT_EQ(ui::the_settings_dialog->Edit2->text(), "taro");

  const std::string program_settings = read_bytes(set_dat());
  ui::the_settings_dialog->Edit2->setText(QStringLiteral("hanako"));
  ui::the_settings_dialog->Button2->click();
  EXPECT_TRUE(boxes_.errors.empty());
  EXPECT_EQ(read_bytes(set_dat()), program_settings) << "the program folder's set.dat is left as it is";
  // The file saved holds three lines, each ended by CR LF: the chat file, the handle name, the
  // chat log.
  EXPECT_EQ(read_bytes(user.file("set.dat")), chat() + "\r\nhanako\r\n" + log() + "\r\n");
  EXPECT_EQ(window->session().SetPath, main_settings_path(user_dir));
  QCoreApplication::processEvents();  // the tick the OK queued
  window->finish_pending();
  send(*window, "hi");
  EXPECT_EQ(load(chat()).item(0), "hanako >hi") << "the settings saved are the ones read";
}

TEST_F(StartUp, OrdinaryStartJoinsTheRoom) {
  write_settings();
  write_room("A\r\n", "3\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  EXPECT_TRUE(boxes_.messages.empty());
  EXPECT_TRUE(boxes_.errors.empty());
  // Joining reads the number in the chat log, adds one and writes it back, so 3 becomes 4. The
  // session keeps the same value as a number and as text, and both must agree with the file.
  EXPECT_EQ(read_bytes(log()), "4\r\n");
  EXPECT_EQ(window->session().Count, 4);
  EXPECT_EQ(window->session().CountText, "4");
  EXPECT_EQ(window->session().NeedSettings, "");
  EXPECT_EQ(window->session().ChatFile, "");  // taken only by the first tick that finds the chat file
  EXPECT_TRUE(window->timer_running());
  EXPECT_EQ(window->windowTitle(), "VelodiVer2 For AllUser");
  EXPECT_EQ(ui::the_settings_dialog->windowTitle(), "VelodiVer2 -Setings");
  EXPECT_FALSE(ui::the_settings_dialog->isVisible());
}

TEST_F(StartUp, MissingRoomFilesAreReportedAndAskForSettings) {
  write_settings();  // the room folder is empty
  const auto window = start();
  ASSERT_TRUE(window);
  // Both missing files are told in one start, the chat file first. Neither ends the start-up: the
  // window is made and asks for settings instead.
  EXPECT_EQ(boxes_.messages, (std::vector<std::string>{kNoChat, kNoLog}));
  EXPECT_EQ(window->session().NeedSettings, "1");
  EXPECT_FALSE(exists(log()));
}

TEST_F(StartUp, ThreeEmptySettingsLinesStartAndAskForSettings) {
  // Three lines are enough for a start even when they are empty: the lookups at indexes 0 to 2
  // succeed, and the empty paths are reported as missing files. With only two lines, start-up ends
  // in an index error, as a row of StartUpFails shows.
  write_bytes(set_dat(), "\r\n\r\n\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  EXPECT_EQ(boxes_.messages, (std::vector<std::string>{kNoChat, kNoLog}));
  window->Timer1Timer();
  EXPECT_TRUE(ui::the_settings_dialog->isVisible());
}

TEST_F(StartUp, WithoutTheProgramsOwnPathStartUpFailsAtSetDat) {
  write_settings();
  write_room("A\r\n", "1\r\n");
  // Nothing is ever created at this path, so the program's folder cannot be read from it.
  const std::string no_link = program_.file("no-such-link");
  const auto window = create_windows([&] {
    const std::string folder = program_folder_from(no_link);
    return SettingsPlace{folder, folder};
  });
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(ui::the_main_window, nullptr);
  EXPECT_TRUE(boxes_.messages.empty());
  // The message names set.dat with no folder before it, unlike the missing-file row of
  // StartUpFails, which has the full path.
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{"ファイル set.dat は開けません."});
  // The failure comes before the join, so the log keeps its number.
  EXPECT_EQ(read_bytes(log()), "1\r\n");
}

// Start-ups that end with the error box and no window.
struct FailedStart {
  const char* name;
  // CHAT and LOG in the content stand for the room's paths, which are known only once the fixture
  // has made its folders. An empty string is a different case from nullptr: the file exists but
  // has no lines.
  const char* set_dat;  // nullptr: no set.dat
  bool marker;
  const char* log;  // chat log file content
  // The message boxes expected before the error, in order.
  std::vector<std::string> messages;
  std::string error;  // with the path of set.dat in place of SET
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailedStart. A failing row is then printed by its name instead of as raw bytes.
void PrintTo(const FailedStart& c, std::ostream* os) { *os << c.name; }

class StartUpFails : public ProgramTest, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(StartUpFails, ShowsOnlyTheErrorBox) {
  const FailedStart& c = GetParam();
  write_room("A\r\n", c.log);
  if (c.set_dat != nullptr) {
    std::string s = c.set_dat;
    // Puts the real paths in: "CHAT\r\ntaro\r\nLOG\r\n" becomes the chat file's path, taro and the
    // log's path. Each search begins at the front again, so a path put in must not contain the
    // word it replaces.
    for (auto at = s.find("CHAT"); at != std::string::npos; at = s.find("CHAT")) s.replace(at, 4, chat());
    for (auto at = s.find("LOG"); at != std::string::npos; at = s.find("LOG")) s.replace(at, 3, log());
    write_bytes(set_dat(), s);
  }
  if (c.marker) write_bytes(marker(), "");
  std::string error = c.error;
  if (auto at = error.find("SET"); at != std::string::npos) error.replace(at, 3, exe_dir() + "/set.dat");

  EXPECT_EQ(start(), nullptr);
  EXPECT_EQ(ui::the_main_window, nullptr);
  EXPECT_EQ(boxes_.messages, c.messages);
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{error});
  if (c.marker) {
    EXPECT_FALSE(exists(marker())) << "the main window's construction deletes it";
  }
}

// The number in an index error is the first line that was missing, so a set.dat of n lines fails
// at n: 0 for the empty file, 1 for the file with only CHAT, 2 for the file of two lines. In the
// last row set.dat is complete, and the 0 comes from the empty chat log.
INSTANTIATE_TEST_SUITE_P(
    Paths, StartUpFails,
    ::testing::Values(
        // The doubled separator stands in the path as the main window forms it.
        FailedStart{"missing_settings_file", nullptr, false, "1\r\n", {}, "ファイル SET は開けません."},
        FailedStart{"empty_settings_file", "", false, "1\r\n", {}, "リストのインデックスが範囲を超えています (0)"},
        FailedStart{"two_lines_after_the_chat_file_message",
                    "/no/such/chat.txt\r\ntaro\r\n",
                    false,
                    "1\r\n",
                    {kNoChat},
                    "リストのインデックスが範囲を超えています (2)"},
        FailedStart{"short_settings_with_marker_fail_in_the_dialog",
                    "CHAT\r\n",
                    true,
                    "1\r\n",
                    {kFirstRun},
                    "リストのインデックスが範囲を超えています (1)"},
        FailedStart{"chat_log_not_an_integer", "CHAT\r\ntaro\r\nLOG\r\n", false, "abc\r\n", {},
                    "'abc' は整数ではありません."},
        FailedStart{"empty_chat_log", "CHAT\r\ntaro\r\nLOG\r\n", false, "", {},
                    "リストのインデックスが範囲を超えています (0)"}),
    [](const ::testing::TestParamInfo<FailedStart>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace velodi::test
