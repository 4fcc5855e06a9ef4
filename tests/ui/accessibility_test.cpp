// What a screen reader is told of every control of the three windows: its role and its name
// (and the About picture's description), in the windows' language; and the pictures, drawn at
// the screen's device pixel ratio.
#include <QAccessible>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <functional>

#include "settings_dialog.h"
#include "about_box.h"
#include "accessibility.h"
#include "find_bar.h"
#include "main_window.h"
#include "pictures.h"
#include "reader_events.h"
#include "test_support.h"
#include "transcript_view.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

struct Control {
  const char* name;
  std::function<QObject*()> find;
  QAccessible::Role role;
  const char* accessible_name;
};

void PrintTo(const Control& c, std::ostream* os) { *os << c.name; }

// A control of the main window's find bar, by its object name.
QObject* find_bar_child(const char* name) {
  return ui::the_main_window->find_bar()->findChild<QToolButton*>(QString::fromLatin1(name));
}

class EveryControl : public ProgramTest, public ::testing::WithParamInterface<Control> {};

TEST_P(EveryControl, HasItsRoleAndName) {
  write_settings();
  write_room("A\r\n", "0\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  QObject* control = GetParam().find();
  ASSERT_NE(control, nullptr);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), GetParam().role);
  EXPECT_EQ(iface->text(QAccessible::Name), QString::fromUtf8(GetParam().accessible_name));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, EveryControl,
    ::testing::Values(
        Control{"main_window", [] { return ui::the_main_window; }, QAccessible::Window, "VelodiVer2 For AllUser"},
        Control{"transcript", [] { return ui::the_main_window->Memo1; }, QAccessible::EditableText, "チャット内容"},
        Control{"input_line", [] { return ui::the_main_window->Edit1; }, QAccessible::EditableText, "発言入力"},
        Control{"menu_bar", [] { return ui::the_main_window->menuBar(); }, QAccessible::MenuBar, ""},
        Control{"menu", [] { return ui::the_main_window->Menu1; }, QAccessible::PopupMenu, ""},
        Control{"settings", [] { return ui::the_settings_dialog; }, QAccessible::Dialog, "VelodiVer2 -Setings"},
        Control{"chat_file", [] { return ui::the_settings_dialog->Edit1; }, QAccessible::EditableText, "チャットファイル設定"},
        Control{"chat_file_browse", [] { return ui::the_settings_dialog->Button1; }, QAccessible::Button, "参照"},
        Control{"chat_log", [] { return ui::the_settings_dialog->Edit3; }, QAccessible::EditableText, "チャットログ設定"},
        Control{"chat_log_browse", [] { return ui::the_settings_dialog->Button4; }, QAccessible::Button, "参照"},
        Control{"handle_name", [] { return ui::the_settings_dialog->Edit2; }, QAccessible::EditableText, "ハンドルネーム"},
        Control{"ok", [] { return ui::the_settings_dialog->Button2; }, QAccessible::Button, "OK"},
        Control{"cancel", [] { return ui::the_settings_dialog->Button3; }, QAccessible::Button, "Cancel"},
        Control{"about", [] { return ui::the_about_box; }, QAccessible::Dialog, "VelodiVer2 -About"},
        Control{"about_picture", [] { return ui::the_about_box->Image1; }, QAccessible::Graphic, "Velodi2 Version 2"},
        Control{"about_ok", [] { return ui::the_about_box->BitBtn1; }, QAccessible::Button, "OK"},
        // The find bar's field and buttons, named by what they do rather than by their symbols.
        Control{"find_field", [] { return ui::the_main_window->find_bar()->field(); }, QAccessible::EditableText, "検索"},
        Control{"find_previous", [] { return find_bar_child("FindPrevious"); }, QAccessible::Button, "前を検索"},
        Control{"find_next", [] { return find_bar_child("FindNext"); }, QAccessible::Button, "次を検索"},
        Control{"find_close", [] { return find_bar_child("FindClose"); }, QAccessible::Button, "閉じる"}),
    [](const ::testing::TestParamInfo<Control>& row) { return std::string(row.param.name); });

class Windows : public ProgramTest {};

TEST_F(Windows, AReaderRunningWhileTheWindowsAreMadeGetsTheSameInterfaces) {
  write_settings();
  write_room("A\r\n", "0\r\n");
  ReaderEvents reader;
  const auto window = start();
  ASSERT_TRUE(window);
  window->show();
  ui::the_settings_dialog->show_window();
  ui::the_about_box->show_window();
  QAccessibleInterface* transcript = QAccessible::queryAccessibleInterface(window->Memo1);
  EXPECT_EQ(transcript->role(), QAccessible::EditableText);
  EXPECT_NE(transcript->textInterface(), nullptr);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(ui::the_settings_dialog)->role(), QAccessible::Dialog);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(ui::the_about_box)->role(), QAccessible::Dialog);
  EXPECT_FALSE(reader.events.empty()) << "the reader was told of the windows";
}

// A line edit that takes the focus tells the reader so before it tells the caret it puts in
// place: Orca takes a caret moving in a focused object for the focus gone there, and would then
// never say the line edit's name.
TEST_F(Windows, ALineEditTellsItsFocusBeforeItsCaret) {
  write_settings();
  write_room("A\r\n", "0\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  window->Edit1->setText(QStringLiteral("typed before"));
  window->find_bar()->open();
  window->find_bar()->field()->setText(QStringLiteral("A"));
  window->Memo1->setFocus();
  for (QLineEdit* edit : {window->Edit1, window->find_bar()->field()}) {
    ReaderEvents reader;
    ui::install_accessibility();  // the windows' order of events, in front of the reader
    edit->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(edit->hasFocus());
    std::vector<QAccessible::Event> told;
    for (const ReaderEvent& e : reader.events) {
      if (e.object == edit) told.push_back(e.type);
    }
    const std::string name = edit->objectName().toStdString();
    ASSERT_FALSE(told.empty()) << name;
    EXPECT_EQ(told.front(), QAccessible::Focus) << name;
    // Then the caret and the text Tab selected, as they stand.
    ASSERT_EQ(told.size(), 2u) << name;
    EXPECT_EQ(told[1], QAccessible::TextSelectionChanged) << name;
    EXPECT_EQ(reader.events.back().position, edit->cursorPosition()) << name;
    window->Memo1->setFocus();
  }
}

// Lines that another copy posts while the user is in the window are told to a reader as a
// notification shown (which a reader says wherever the focus is), the newest first; this copy's
// own lines are not, and while the window is not active the desktop's notification tells them.
TEST_F(Windows, LinesFromOtherCopiesAreToldAsANotification) {
  const auto window = started_active("A\r\n");
  ASSERT_TRUE(window);
  const auto notifications = [](const ReaderEvents& reader) {
    std::vector<QString> said;
    for (const ReaderEvent& e : reader.of(QAccessible::ObjectShow)) {
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(e.object);
      if (iface != nullptr && iface->role() == QAccessible::Notification) said.push_back(e.name);
    }
    return said;
  };
  const auto other_posts = [&](const std::string& lines) {
    write_bytes(chat(), lines + read_bytes(chat()));
    tick(*window);
  };

  ReaderEvents reader;
  other_posts("hana >こんにちは\r\n");
  EXPECT_EQ(notifications(reader), std::vector<QString>{QStringLiteral("hana >こんにちは")});
  send(*window, "my own line");
  tick(*window);
  EXPECT_EQ(notifications(reader).size(), 1u) << "this copy's own line is not told";
  std::string seven;
  for (int i = 7; i >= 1; --i) seven += "jiro >" + std::to_string(i) + "\r\n";
  other_posts(seven);
  ASSERT_EQ(notifications(reader).size(), 2u);
  EXPECT_EQ(notifications(reader)[1], QStringLiteral("jiro >7\njiro >6\njiro >5\njiro >4\njiro >3\nほか 2 行"));

  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  other_posts("hana >while away\r\n");
  EXPECT_EQ(notifications(reader).size(), 2u) << "the desktop's notification tells it";
}

TEST_F(Windows, MenuCommandsAreReadByTheirNames) {
  write_settings();
  write_room("A\r\n", "0\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  const auto names_of = [](QObject* object) {
    QStringList names;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    for (int i = 0; i < iface->childCount(); ++i) names << iface->child(i)->text(QAccessible::Name);
    return names;
  };
  EXPECT_EQ(names_of(window->menuBar()), (QStringList{"Menu", "Help"}));
  EXPECT_EQ(names_of(window->Menu1), (QStringList{"Seting", "", "Exit"}));
  EXPECT_EQ(names_of(window->Help1), (QStringList{"About"}));
}

TEST_F(Windows, TheAboutPictureSaysWhatItShows) {
  write_settings();
  write_room("A\r\n", "0\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  const QString description = QAccessible::queryAccessibleInterface(ui::the_about_box->Image1)->text(QAccessible::Description);
  EXPECT_EQ(description, QStringLiteral("LANで使えるシンプルなチャットソフト\nVelodi2\nVersion 2\n"
                                        "for Windows 95 / 98 / Me / NT / 2000\nProgram: Velodi2 Project\n"
                                        "Design: Velodi2 Project"));
  // The picture is drawn for the screen the box is on.
  window->About1Click();
  EXPECT_EQ(ui::the_about_box->Image1->pixmap().devicePixelRatio(), ui::the_about_box->devicePixelRatioF());
  EXPECT_EQ(ui::the_about_box->Image1->pixmap().deviceIndependentSize(), QSizeF(300, 200));
}

// A picture drawn for a screen of twice the pixels is drawn there, not enlarged from the
// picture of one: it holds detail that an enlarged one cannot.
bool enlarged_from_one(const QImage& twice, const QImage& once) {
  return twice == once.scaled(twice.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

TEST(Pictures, AreDrawnAtTheScreensDevicePixelRatio) {
  const QPixmap about = ui::about_picture(2);
  EXPECT_EQ(about.size(), QSize(600, 400));
  EXPECT_EQ(about.devicePixelRatio(), 2);
  EXPECT_EQ(about.deviceIndependentSize(), QSizeF(300, 200));
  EXPECT_FALSE(enlarged_from_one(about.toImage(), ui::about_picture(1).toImage()));
  EXPECT_EQ(ui::about_picture(1).size(), QSize(300, 200));

  // The button's face and the icon are drawn for each ratio they are asked at.
  const QPixmap button = ui::ok_button_icon().pixmap(QSize(70, 30), 2);
  EXPECT_EQ(button.size(), QSize(140, 60));
  EXPECT_EQ(button.devicePixelRatio(), 2);
  EXPECT_EQ(button.toImage(), ui::ok_button_picture(2).toImage());
  EXPECT_FALSE(enlarged_from_one(button.toImage(), ui::ok_button_picture(1).toImage()));
  EXPECT_EQ(ui::ok_button_icon().pixmap(QSize(70, 30), 1).toImage(), ui::ok_button_picture(1).toImage());

  for (const int size : {16, 32, 48}) {
    const QPixmap icon = ui::program_icon().pixmap(QSize(size, size), 2);
    EXPECT_EQ(icon.size(), QSize(2 * size, 2 * size)) << size;
    EXPECT_EQ(icon.devicePixelRatio(), 2) << size;
    EXPECT_EQ(icon.toImage(), ui::program_icon_at(2 * size).toImage()) << size;
  }
  EXPECT_EQ(ui::program_icon().availableSizes(), (QList<QSize>{QSize(16, 16), QSize(32, 32), QSize(48, 48)}));
}

}  // namespace
}  // namespace velodi::test
