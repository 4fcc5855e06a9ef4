// The main window and the desktop, on a private session bus with a test notification server:
// lines that come while the window is not active give one notification, replaced as more come;
// this copy's own lines give none; the count goes on the icon and to the docks; clicking the
// notification activates the window, and the window's activation clears it all.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTest>
#include <QWidget>

#include "notice_text.h"
#include "notification_server.h"
#include "pictures.h"
#include "ui_support.h"
#include "unread_lines.h"

namespace velodi::test {
namespace {

const std::string kRoom = "A\r\nB\r\n";

QImage icon_image(const QIcon& icon) { return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32); }

class Desktop : public ProgramTest {
 protected:
  // A started window after its first tick, not active (another window is).
  std::unique_ptr<ui::MainWindow> started(const std::string& handle = "taro") {
    write_settings(handle);
    write_room(kRoom, "1\r\n");
    auto window = start();
    EXPECT_TRUE(window);
    if (!window) return window;
    tick(*window);
    window->show();
    other_.show();
    other_.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&other_));
    EXPECT_FALSE(window->isActiveWindow());
    return window;
  }
  // Another copy posts text on top of the chat file; the window's tick shows it.
  void other_posts(ui::MainWindow& window, const std::string& line) {
    write_bytes(chat(), line + "\r\n" + read_bytes(chat()));
    tick(window);
  }

  NotificationServer server_;
  QWidget other_;
};

TEST_F(Desktop, LinesWhileInactiveGiveOneNotificationThatTheNextOnesReplace) {
  const auto window = started();
  ASSERT_TRUE(window);
  other_posts(*window, "hana >hello");
  ASSERT_TRUE(wait_until([&] { return server_.notifications().size() == 1; }));
  const NotifyCall first = server_.notifications()[0];
  EXPECT_EQ(first.app_name, "Velodi2");
  EXPECT_EQ(first.replaces_id, 0u);
  EXPECT_EQ(first.app_icon, "org.velodi2.velodi2");
  // The summary names the room too: the chat file's folder and its name.
  EXPECT_EQ(first.summary, QStringLiteral("Velodi2 — ") + QFileInfo(QString::fromStdString(chat())).dir().dirName() +
                               QStringLiteral("/chat.txt"));
  EXPECT_EQ(first.body, "hana >hello");
  EXPECT_TRUE(first.actions.contains("default"));
  EXPECT_EQ(first.category, "im.received");
  EXPECT_EQ(first.desktop_entry, "org.velodi2.velodi2");
  EXPECT_EQ(first.urgency, 1);
  EXPECT_TRUE(first.hint_names.contains("image-data")) << "the icon goes with it";

  // Lines that come while a Notify is still unanswered wait for its id; only the newest of
  // them is then sent, replacing the first.
  other_posts(*window, "jiro >and me");
  other_posts(*window, "hana >again");
  const QString last = QStringLiteral("hana >again\n（ほか 2 行）");
  ASSERT_TRUE(wait_until([&] { return server_.notifications().back().body == last; }));
  QTest::qWait(100);
  const auto calls = server_.notifications();
  ASSERT_GE(calls.size(), 2u);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].replaces_id, first.id) << "replaced, not stacked";
  EXPECT_EQ(calls.back().body, last);
  EXPECT_EQ(window->unread_lines()->count(), 3);
  EXPECT_TRUE(server_.closed().empty());
  EXPECT_TRUE(boxes_.messages.empty());
  EXPECT_TRUE(boxes_.errors.empty());
}

// Two rooms, or two copies in two rooms, are told apart in a list of notifications: the summary
// names the chat file's folder and its name.
TEST(NoticeSummary, NamesTheRoom) {
  struct Case {
    std::string path;
    QString summary;
  };
  const Case cases[] = {
      {"/srv/share/team-a/chat.txt", QStringLiteral("Velodi2 — team-a/chat.txt")},
      {"/srv/share/team-b/chat.txt", QStringLiteral("Velodi2 — team-b/chat.txt")},
      {"/srv/share/team-a/lunch.txt", QStringLiteral("Velodi2 — team-a/lunch.txt")},
      {"/mnt/共有/営業部/chat.txt", QStringLiteral("Velodi2 — 営業部/chat.txt")},
      {"/chat.txt", QStringLiteral("Velodi2 — chat.txt")},
      {"", QStringLiteral("Velodi2")},
      // A control or direction character in a folder's name goes as the body's do.
      {"/srv/a\xE2\x80\xAEtxt.exe/chat.txt", QStringLiteral("Velodi2 — atxt.exe/chat.txt")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop::notice_summary(QStringLiteral("Velodi2"), c.path), c.summary) << c.path;
  }
}

TEST_F(Desktop, SeveralLinesAtOnceGiveOneNotificationOfTheNewest) {
  const auto window = started();
  ASSERT_TRUE(window);
  write_bytes(chat(), "hana >third\r\nhana >second\r\njiro >first\r\n" + kRoom);
  tick(*window);
  ASSERT_TRUE(wait_until([&] { return !server_.notifications().empty(); }));
  QTest::qWait(100);
  ASSERT_EQ(server_.notifications().size(), 1u);
  EXPECT_EQ(server_.notifications()[0].body, QStringLiteral("hana >third\n（ほか 2 行）"));
}

TEST_F(Desktop, OwnLinesNeverNotify) {
  const auto window = started();
  ASSERT_TRUE(window);
  send(*window, "my own line");
  tick(*window);  // the line comes back on top of the chat file
  ASSERT_EQ(shown(*window)[0], "taro >my own line");
  // Another copy with the same handle name is still another copy.
  other_posts(*window, "taro >from a namesake");
  ASSERT_TRUE(wait_until([&] { return !server_.notifications().empty(); }));
  QTest::qWait(100);
  const auto calls = server_.notifications();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "taro >from a namesake");
  EXPECT_EQ(window->unread_lines()->count(), 1);
}

TEST_F(Desktop, ALineThatNamesThisCopyIsUrgent) {
  const auto window = started();
  ASSERT_TRUE(window);
  other_posts(*window, "hana >taro, lunch?");
  ASSERT_TRUE(wait_until([&] { return server_.notifications().size() == 1; }));
  EXPECT_EQ(server_.notifications()[0].urgency, 2);
  // The notification that replaces it stays urgent while that line is unread.
  other_posts(*window, "hana >anyone?");
  ASSERT_TRUE(wait_until([&] { return server_.notifications().size() == 2; }));
  EXPECT_EQ(server_.notifications()[1].urgency, 2);
}

TEST_F(Desktop, TheCountShowsOnTheIconAndInTheDockUntilTheWindowIsActive) {
  const auto window = started();
  ASSERT_TRUE(window);
  const QImage plain = icon_image(window->windowIcon());
  other_posts(*window, "hana >one");
  const QImage one = icon_image(window->windowIcon());
  other_posts(*window, "hana >two");
  const QImage two = icon_image(window->windowIcon());
  EXPECT_NE(one, plain) << "a badge on the icon";
  EXPECT_NE(two, one) << "the badge holds the count";
  EXPECT_EQ(one, icon_image(ui::program_icon_with_count(1)));
  ASSERT_TRUE(wait_until([&] {
    const auto updates = server_.launcher_updates();
    return !updates.empty() && updates.back().count == 2;
  }));
  const LauncherUpdate update = server_.launcher_updates().back();
  EXPECT_EQ(update.app_uri, "application://org.velodi2.velodi2.desktop");
  EXPECT_TRUE(update.count_visible);
  EXPECT_EQ(window->windowTitle(), "VelodiVer2 For AllUser") << "the caption stays";

  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(window->unread_lines()->count(), 0);
  EXPECT_EQ(icon_image(window->windowIcon()), plain);
  ASSERT_TRUE(wait_until([&] { return server_.launcher_updates().back().count == 0; }));
  EXPECT_FALSE(server_.launcher_updates().back().count_visible);
  EXPECT_EQ(window->windowTitle(), "VelodiVer2 For AllUser");
}

TEST_F(Desktop, ClickingTheNotificationActivatesTheWindowWhichClosesIt) {
  const auto window = started();
  ASSERT_TRUE(window);
  other_posts(*window, "hana >hello");
  ASSERT_TRUE(wait_until([&] { return server_.notifications().size() == 1; }));
  const uint id = server_.notifications()[0].id;
  window->showMinimized();
  server_.click(id);
  ASSERT_TRUE(wait_until([&] { return window->isActiveWindow(); }));
  EXPECT_FALSE(window->isMinimized());
  ASSERT_TRUE(wait_until([&] { return !server_.closed().empty(); }));
  EXPECT_EQ(server_.closed(), std::vector<uint>{id});
  EXPECT_EQ(window->unread_lines()->count(), 0);

  // The next line while inactive makes a new notification, as the old one is closed.
  other_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other_));
  other_posts(*window, "hana >later");
  ASSERT_TRUE(wait_until([&] { return server_.notifications().size() == 2; }));
  EXPECT_EQ(server_.notifications()[1].replaces_id, 0u);
  EXPECT_EQ(server_.notifications()[1].body, "hana >later");
}

TEST_F(Desktop, LinesWhileTheWindowIsActiveAreRead) {
  const auto window = started();
  ASSERT_TRUE(window);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  other_posts(*window, "hana >seen at once");
  QTest::qWait(200);
  EXPECT_TRUE(server_.notifications().empty());
  EXPECT_EQ(window->unread_lines()->count(), 0);
}

}  // namespace
}  // namespace velodi::test

namespace velodi::test {
namespace {

TEST_F(Desktop, OnlyTheServerItselfCanClickOrCloseThisCopysNotification) {
  const auto window = started();
  ASSERT_TRUE(window);
  other_posts(*window, "hana >hello");
  ASSERT_TRUE(wait_until([&] { return server_.notifications().size() == 1; }));
  const uint id = server_.notifications()[0].id;
  window->showMinimized();
  // Another program on the bus fakes a click and a close of it; the server clicks another id.
  send_as_another_program(QStringLiteral("ActionInvoked"), id);
  send_as_another_program(QStringLiteral("ActivationToken"), id);
  send_as_another_program(QStringLiteral("NotificationClosed"), id);
  server_.click(id + 1);
  EXPECT_FALSE(wait_until([&] { return window->isActiveWindow(); }, 1000));
  EXPECT_TRUE(window->isMinimized());
  // The faked close did not make the next line a new notification beside this one.
  other_posts(*window, "hana >again");
  ASSERT_TRUE(wait_until([&] { return server_.notifications().size() == 2; }));
  EXPECT_EQ(server_.notifications()[1].replaces_id, id);
  // The server's own click still brings the window.
  server_.click(id);
  EXPECT_TRUE(wait_until([&] { return window->isActiveWindow(); }));
}

TEST_F(Desktop, TheBodyTakesNothingFromALineAsMarkupOrControlAndIsCutBetweenCharacters) {
  const auto window = started();
  ASSERT_TRUE(window);
  struct {
    std::string line;
    QString body;
  } const cases[] = {
      {"hana ><b>bold</b> & <a href=\"http://evil.example\">bank</a>",
       QStringLiteral("hana >&lt;b>bold&lt;/b> &amp; &lt;a href=\"http://evil.example\">bank&lt;/a>")},
      {"hana >\x1b[31mred\x07\x08\x0b\x0c\x7f", QStringLiteral("hana >[31mred")},
      {"hana >\xe2\x80\xae" "exe.txt \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f", QStringLiteral("hana >exe.txt x ")},
      // A character of two UTF-16 units where the cut falls: the cut comes before it.
      {"hana >" + std::string(193, 'a') + "\xf0\x9f\x98\x80" + "tail",
       QStringLiteral("hana >") + QString(193, QLatin1Char('a')) + QStringLiteral("…")},
  };
  for (const auto& c : cases) {
    const std::size_t before = server_.notifications().size();
    other_posts(*window, c.line);
    ASSERT_TRUE(wait_until([&] { return server_.notifications().size() == before + 1; })) << c.line;
    EXPECT_EQ(server_.notifications().back().body.section(QLatin1Char('\n'), 0, 0), c.body) << c.line;
  }
}

TEST_F(Desktop, AServerThatTakesTheNameFromAnotherIsAskedItsCapabilitiesAndGetsANewNotification) {
  const auto window = started();
  ASSERT_TRUE(window);
  other_posts(*window, "hana >first");
  ASSERT_TRUE(wait_until([&] { return server_.notifications().size() == 1; }));
  server_.give_up_name();
  NotificationServer markup_server({QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")},
                                   QStringLiteral("velodi-test-second-notification-server"));
  // The bus tells this copy of the change in hands; what it knew of the old server goes.
  wait_until([] { return false; }, 300);
  other_posts(*window, "hana ><i>second</i>");
  ASSERT_TRUE(wait_until([&] { return markup_server.notifications().size() == 1; }));
  EXPECT_EQ(markup_server.capability_asks(), 1);
  EXPECT_EQ(markup_server.notifications()[0].replaces_id, 0u);
  EXPECT_EQ(markup_server.notifications()[0].body.section(QLatin1Char('\n'), 0, 0),
            QStringLiteral("hana >&lt;i>second&lt;/i>"));
  EXPECT_EQ(server_.notifications().size(), 1U);
}

}  // namespace
}  // namespace velodi::test
