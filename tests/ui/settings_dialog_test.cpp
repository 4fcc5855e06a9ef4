// The settings dialog: its fields, OK, Cancel, browse, and a save that fails.
#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionGroupBox>

#include "settings_dialog.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

// Checks the settings dialog by starting the program on a temporary room, working the dialog's
// fields and buttons, and comparing set.dat, the main window's timer and the session with what is
// expected. The dialog is reached through a global pointer, so a test starts the program before
// touching it. Text goes from set.dat into the fields at start, and back into set.dat on OK.
// Opening the dialog leaves the refresh timer stopped, and how the dialog is left decides whether
// it runs again.
class SettingsDialog : public ProgramTest {
 protected:
  // A method that returns a value cannot use ASSERT_TRUE, so a failed start is recorded here and a
  // null pointer is returned instead of being dereferenced. On return the dialog is open and the
  // timer stopped, which gives the later timer checks their meaning.
  std::unique_ptr<ui::MainWindow> opened() {
    write_settings();
    write_room("A\r\n", "1\r\n");
    auto window = start();
    EXPECT_TRUE(window);
    if (window) window->Seting1Click();
    return window;
  }
};

TEST_F(SettingsDialog, IsFilledOnceFromTheSettingsFile) {
  // The fourth line belongs to no field, and the space in the name must not split it.
  write_bytes(set_dat(), "/c\r\n太郎 さん\r\n/l\r\nfourth\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  EXPECT_EQ(ui::the_settings_dialog->Edit1->text(), "/c");
  EXPECT_EQ(ui::the_settings_dialog->Edit2->text(), "太郎 さん");
  EXPECT_EQ(ui::the_settings_dialog->Edit3->text(), "/l");
  EXPECT_EQ(ui::the_settings_dialog->GroupBox1->title(), "チャットファイル設定");
  EXPECT_EQ(ui::the_settings_dialog->GroupBox2->title(), "ハンドルネーム");
  EXPECT_EQ(ui::the_settings_dialog->GroupBox3->title(), "チャットログ設定");
  EXPECT_EQ(ui::the_settings_dialog->Button1->text(), "参照");
  EXPECT_EQ(ui::the_settings_dialog->size(), QSize(378, 206));

  // Typed text survives Cancel and a later showing: the fields are not read again.
  write_bytes(set_dat(), "/changed\r\n\r\n\r\n");
  ui::the_settings_dialog->Edit2->setText(QStringLiteral("typed"));
  ui::the_settings_dialog->Button3Click();
  ui::the_settings_dialog->show_window();
  EXPECT_EQ(ui::the_settings_dialog->Edit1->text(), "/c");
  EXPECT_EQ(ui::the_settings_dialog->Edit2->text(), "typed");
}

TEST_F(SettingsDialog, OkSavesExactlyTheThreeFieldsAndHandsBack) {
  const auto window = opened();
  // Set beforehand, so that the "0" expected below can only come from OK.
  window->session().NeedSettings = "1";
  const std::string other = room_.file("other.txt");
  write_bytes(other, "O\r\n");
  ui::the_settings_dialog->Edit1->setText(ui::to_widget(other));
  ui::the_settings_dialog->Edit2->setText(QStringLiteral("花子"));
  ui::the_settings_dialog->Button2Click();
  // The log path was not edited, so it must come back unchanged as the third line, with nothing
  // after it.
  EXPECT_EQ(read_bytes(set_dat()), other + "\r\n花子\r\n" + log() + "\r\n");
  EXPECT_FALSE(ui::the_settings_dialog->isVisible());
  EXPECT_TRUE(window->timer_running());
  EXPECT_EQ(window->session().NeedSettings, "0");
  // The session is checked for the new chat path only after a tick, when the refresh has run with
  // the saved settings.
  tick(*window);
  EXPECT_EQ(window->session().ChatFile, other);
}

TEST_F(SettingsDialog, OkKeepsTheBytesOfSettingsThatAreNotUtf8) {
  // Each field shows its setting decoded by its own encoding, and a field left as shown is saved
  // with the bytes it was read from; an edited one is saved as UTF-8.
  struct {
    const char* what;
    // Both values would change if the shown text were encoded again. 纊 is ed 40 here but also has
    // the code fa 5c, and the lone e9 is shown as U+FFFD, which no longer tells which byte it
    // stood for.
    std::string handle_bytes;
    QString shown;
  } const cases[] = {
      {"code page 932, as a copy on Windows writes it", "\x91\xbe\x98\x59\xed\x40", QStringLiteral("太郎纊")},
      {"valid in neither encoding", "caf\xe9", QStringLiteral("caf\uFFFD")},
  };
  for (const auto& c : cases) {
    write_bytes(set_dat(), chat() + "\r\n" + c.handle_bytes + "\r\n" + log() + "\r\n");
    write_room("A\r\n", "1\r\n");
    // Each case needs a fresh start, because the fields are filled from set.dat at that point and
    // not when the dialog is shown again.
    const auto window = start();
    ASSERT_TRUE(window) << c.what;
    EXPECT_EQ(ui::the_settings_dialog->Edit2->text(), c.shown) << c.what;
    ui::the_settings_dialog->Button2Click();
    EXPECT_EQ(read_bytes(set_dat()), chat() + "\r\n" + c.handle_bytes + "\r\n" + log() + "\r\n") << c.what;
    ui::the_settings_dialog->Edit2->setText(QStringLiteral("花子"));
    ui::the_settings_dialog->Button2Click();
    EXPECT_EQ(read_bytes(set_dat()), chat() + "\r\n花子\r\n" + log() + "\r\n") << c.what;
  }
}

TEST_F(SettingsDialog, CancelRestartsTheRefreshAndLeavesSettingsAlone) {
  const auto window = opened();
  const std::string before = read_bytes(set_dat());
  ui::the_settings_dialog->Edit2->setText(QStringLiteral("not saved"));
  ui::the_settings_dialog->Button3Click();
  EXPECT_EQ(read_bytes(set_dat()), before);
  EXPECT_TRUE(window->timer_running());
  EXPECT_FALSE(ui::the_settings_dialog->isVisible());
}

// Unlike OK and Cancel, the close box leaves the timer stopped, and NeedSettings keeps its "1".
TEST_F(SettingsDialog, CloseBoxOnlyHides) {
  const auto window = opened();
  window->session().NeedSettings = "1";
  ui::the_settings_dialog->close();
  EXPECT_FALSE(ui::the_settings_dialog->isVisible());
  EXPECT_FALSE(window->timer_running());
  EXPECT_EQ(window->session().NeedSettings, "1");
}

TEST_F(SettingsDialog, FailedSaveKeepsTheDialogOpenAndTheTimerAlone) {
  const auto window = opened();
  // The file name is joined straight onto ExeDir, so the value ends in a slash. The folder does
  // not exist, so set.dat cannot be created in it.
  ui::the_settings_dialog->ExeDir = room_.file("no/such/folder/");
  EXPECT_FALSE(run_handler([] { ui::the_settings_dialog->Button2Click(); }));
  EXPECT_EQ(boxes_.errors,
            std::vector<std::string>{"ファイル " + room_.file("no/such/folder/") + "set.dat を作成できません."});
  EXPECT_TRUE(ui::the_settings_dialog->isVisible());
  EXPECT_FALSE(window->timer_running());
}

// The open-file dialog starts at the field's path, so that it shows the room's folder; a field
// without a folder in it starts in the folder of the file chosen last, with none of its files
// chosen (Enter there must not take the chat file for the chat log file); with neither, in the
// user's home folder.
TEST_F(SettingsDialog, BrowseReplacesTheFieldAndStartsAtItsPathOrTheLastChoice) {
  const auto window = opened();
  ui::the_settings_dialog->Edit1->clear();
  ui::the_settings_dialog->Edit3->clear();
  ui::the_settings_dialog->Button1->click();  // cancelled: nothing chosen yet
  // One answer is used per click, and nullopt is a cancel. The click above had no answer waiting,
  // which also counts as a cancel.
  boxes_.open_file_answers = {std::string("/picked/chat.txt"), std::nullopt, std::string("/picked/log.txt"),
                              std::nullopt};
  ui::the_settings_dialog->Button1->click();
  EXPECT_EQ(ui::the_settings_dialog->Edit1->text(), "/picked/chat.txt");
  ui::the_settings_dialog->Button4->click();  // cancelled
  EXPECT_EQ(ui::the_settings_dialog->Edit3->text(), "");
  ui::the_settings_dialog->Button4->click();
  EXPECT_EQ(ui::the_settings_dialog->Edit3->text(), "/picked/log.txt");
  ui::the_settings_dialog->Edit1->setText("chat.txt");
  ui::the_settings_dialog->Button1->click();  // cancelled
  EXPECT_EQ(ui::the_settings_dialog->Edit1->text(), "chat.txt");
  const std::string home = ui::from_widget(QDir::homePath()) + "/";
  // One start per click, in order. The first two have an empty field and no earlier choice, so
  // they start at home. After /picked/chat.txt is chosen, the other three start in /picked/,
  // including the one for the log field, so both buttons share the last choice. The closing slash
  // means a folder with no file selected.
  EXPECT_EQ(boxes_.open_file_starts, (std::vector<std::string>{home, home, "/picked/", "/picked/", "/picked/"}));
}

TEST_F(SettingsDialog, GroupCaptionsStandOnTheFrameLineWithTheFieldsInside) {
  const auto window = opened();
  for (QGroupBox* box : {ui::the_settings_dialog->GroupBox1, ui::the_settings_dialog->GroupBox2, ui::the_settings_dialog->GroupBox3}) {
    // The style is asked directly where it puts frame and caption. The option is filled by hand
    // because QGroupBox keeps its own initStyleOption protected.
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.lineWidth = 1;
    option.textAlignment = box->alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect frame = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, box);
    const QRect caption = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    // Top above the frame line and bottom below it together mean that the line runs through the
    // caption's height.
    EXPECT_LT(caption.top(), frame.top()) << box->objectName().toStdString();
    EXPECT_GT(caption.bottom(), frame.top()) << box->objectName().toStdString();
    // Direct children only: geometry() is relative to the parent, so a deeper widget's rectangle
    // could not be compared with this frame.
    for (QWidget* inside : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      // The frame is shrunk by one pixel on each side, so a child that touches the line itself
      // fails.
      EXPECT_TRUE(frame.adjusted(1, 1, -1, -1).contains(inside->geometry()))
          << inside->objectName().toStdString() << " in " << box->objectName().toStdString();
    }
  }
  // Edit1 covers x 8 to 288, so Button1 at 304 leaves 15 free pixels between them.
  EXPECT_EQ(ui::the_settings_dialog->Edit1->geometry(), QRect(8, 16, 281, 20));
  EXPECT_EQ(ui::the_settings_dialog->Button1->geometry(), QRect(304, 16, 49, 25));
  EXPECT_EQ(ui::the_settings_dialog->GroupBox2->geometry(), QRect(8, 120, 361, 49));
}

}  // namespace
}  // namespace velodi::test
