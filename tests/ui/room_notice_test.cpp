// The main window's notice about its room: a share that cannot keep copies on other machines out
// is named once per room and run, a line of this copy's found gone is named and put back in an
// empty input line, and each notice closes with its own button. No box opens for either.
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <fcntl.h>

#include "room_notice.h"
#include "sys_io.h"
#include "room_watch.h"
#include "transcript_view.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

class RoomNoticeTest : public ProgramTest {
 protected:
  RoomNoticeTest() : saved_(session::share_classifier()) {}
  ~RoomNoticeTest() override { session::share_classifier() = saved_; }

  // Every path lies on a share of this kind.
  static void all_on(ShareKind kind) {
    session::share_classifier() = [kind](const std::string&) { return kind; };
  }

  std::unique_ptr<ui::MainWindow> started() {
    write_settings();
    write_room("A\r\nB\r\n", "1\r\n");
    auto window = start();
    EXPECT_TRUE(window);
    if (window) tick(*window);
    return window;
  }

  static ui::RoomNotice* notice(const ui::MainWindow& window) {
    return window.findChild<ui::RoomNotice*>(QStringLiteral("RoomNotice"));
  }
  static QStringList texts(const ui::MainWindow& window) { return notice(window)->texts(); }
  // Every notice is shown whole: each text gets the height its lines need.
  static void expect_whole(const ui::MainWindow& window) {
    QCoreApplication::processEvents();
    for (const QLabel* label : notice(window)->findChildren<QLabel*>()) {
      if (!label->isVisible()) continue;
      EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    }
  }

  session::ShareClassifier saved_;
};

TEST_F(RoomNoticeTest, ALocalRoomGetsNoNotice) {
  const auto window = started();
  write_bytes(chat(), "C\r\nA\r\nB\r\n");
  tick(*window);
  ASSERT_NE(notice(*window), nullptr);
  EXPECT_TRUE(texts(*window).isEmpty());
  EXPECT_FALSE(notice(*window)->isVisibleTo(window.get()));
}

TEST_F(RoomNoticeTest, AShareThatCannotKeepCopiesApartIsNamedOncePerRoomAndRun) {
  all_on({ShareFamily::fuse, "sshfs", false});
  const auto window = started();
  window->show();
  ASSERT_EQ(texts(*window).size(), 1);
  EXPECT_TRUE(texts(*window)[0].contains(QStringLiteral("sshfs")));
  EXPECT_TRUE(notice(*window)->isVisible());
  EXPECT_TRUE(boxes_.messages.empty());
  EXPECT_TRUE(window->timer_running());
  // Over the bottom of the transcript, as wide as it, also after a resize.
  window->resize(800, window->height());
  QCoreApplication::processEvents();
  EXPECT_EQ(notice(*window)->geometry().bottom(), window->Memo1->geometry().bottom());
  EXPECT_EQ(notice(*window)->width(), window->Memo1->width());
  expect_whole(*window);

  write_bytes(chat(), "C\r\nA\r\nB\r\n");
  tick(*window);
  EXPECT_EQ(texts(*window).size(), 1);
  // Closed with its button: gone for the rest of the run in this room.
  notice(*window)->findChild<QToolButton*>()->click();
  EXPECT_TRUE(texts(*window).isEmpty());
  EXPECT_FALSE(notice(*window)->isVisible());
  write_bytes(chat(), "D\r\nC\r\nA\r\nB\r\n");
  tick(*window);
  EXPECT_TRUE(texts(*window).isEmpty());

  // Another room is named again; a kernel SMB mount with its locks is not.
  const std::string other = room_.file("other.txt");
  write_bytes(other, "O\r\n");
  write_bytes(set_dat(), other + "\r\ntaro\r\n" + log() + "\r\n");
  all_on({ShareFamily::fuse, "rclone", false});
  tick(*window);
  ASSERT_EQ(texts(*window).size(), 1);
  EXPECT_TRUE(texts(*window)[0].contains(QStringLiteral("rclone")));
  all_on({ShareFamily::kernel_smb, "", false});
  write_bytes(set_dat(), chat() + "\r\ntaro\r\n" + log() + "\r\n");
  write_bytes(chat(), "E\r\n");
  tick(*window);
  EXPECT_EQ(texts(*window).size(), 1);
}

TEST_F(RoomNoticeTest, ALineWrittenOverIsNamedAndPutBackInAnEmptyInputLine) {
  all_on({ShareFamily::fuse, "gvfsd-fuse", false});
  const auto window = started();
  window->show();
  ASSERT_EQ(texts(*window).size(), 1);
  notice(*window)->dismiss(0);
  send(*window, QStringLiteral("こんにちは"));
  ASSERT_EQ(read_bytes(chat()), "taro >こんにちは\r\nA\r\nB\r\n\r\n");
  tick(*window);
  EXPECT_TRUE(texts(*window).isEmpty());

  // A copy that read the room before the post writes its own line over it.
  write_bytes(chat(), "jiro >yo\r\nA\r\nB\r\n\r\n");
  tick(*window);
  ASSERT_EQ(texts(*window).size(), 1);
  EXPECT_TRUE(texts(*window)[0].contains(QStringLiteral("「taro >こんにちは」")));
  EXPECT_TRUE(texts(*window)[0].contains(QStringLiteral("Enter")));
  EXPECT_EQ(window->Edit1->text(), QStringLiteral("こんにちは"));
  // Put back selected: the next key typed replaces it instead of joining it.
  EXPECT_EQ(window->Edit1->selectedText(), QStringLiteral("こんにちは"));
  EXPECT_TRUE(boxes_.messages.empty());
  EXPECT_TRUE(boxes_.errors.empty());
  // Nothing is written on the user's behalf.
  EXPECT_EQ(read_bytes(chat()), "jiro >yo\r\nA\r\nB\r\n\r\n");
  // Enter sends it again.
  press(*window, Qt::Key_Return);
  EXPECT_EQ(read_bytes(chat()), "taro >こんにちは\r\njiro >yo\r\nA\r\nB\r\n\r\n\r\n");

  // Closed, the notice starts afresh. While the user types something else, the lost line is
  // only named.
  notice(*window)->dismiss(0);
  send(*window, "second");
  window->Edit1->setText(QStringLiteral("typing"));
  write_bytes(chat(), "hana >x\r\ntaro >こんにちは\r\njiro >yo\r\nA\r\nB\r\n\r\n\r\n");
  tick(*window);
  ASSERT_EQ(texts(*window).size(), 1);
  expect_whole(*window);
  EXPECT_TRUE(texts(*window)[0].contains(QStringLiteral("「taro >second」")));
  EXPECT_FALSE(texts(*window)[0].contains(QStringLiteral("こんにちは")));
  EXPECT_FALSE(texts(*window)[0].contains(QStringLiteral("Enter")));
  EXPECT_EQ(window->Edit1->text(), QStringLiteral("typing"));
}

// However many lines are found gone, all reach the user in one notice that counts them, beside
// the share's notice, which stays.
TEST_F(RoomNoticeTest, ManyLinesLostAtOnceAreCountedInOneNoticeBesideTheSharesNotice) {
  all_on({ShareFamily::fuse, "sshfs", false});
  const auto window = started();
  window->show();
  ASSERT_EQ(texts(*window).size(), 1);
  for (int i = 1; i <= 8; ++i) send(*window, QStringLiteral("line %1").arg(i));
  // A copy that read the room before all eight writes its own line over them.
  write_bytes(chat(), "jiro >yo\r\nA\r\nB\r\n\r\n");
  tick(*window);
  ASSERT_EQ(texts(*window).size(), 2);
  EXPECT_TRUE(texts(*window)[0].contains(QStringLiteral("sshfs")));
  const QString lost = texts(*window)[1];
  EXPECT_TRUE(lost.contains(QStringLiteral("8 行"))) << lost.toStdString();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(lost.contains(QStringLiteral("「taro >line %1」").arg(i))) << i;
  EXPECT_TRUE(lost.contains(QStringLiteral("ほか 3 行"))) << lost.toStdString();
  EXPECT_TRUE(lost.contains(QStringLiteral("「taro >line 1」を入力欄に戻した"))) << lost.toStdString();
  EXPECT_EQ(window->Edit1->text(), QStringLiteral("line 1"));
  expect_whole(*window);

  // Lines lost later are added to the same notice.
  window->Edit1->clear();
  send(*window, "ninth");
  write_bytes(chat(), "hana >x\r\njiro >yo\r\nA\r\nB\r\n\r\n\r\n");
  tick(*window);
  ASSERT_EQ(texts(*window).size(), 2);
  EXPECT_TRUE(texts(*window)[1].contains(QStringLiteral("9 行"))) << texts(*window)[1].toStdString();
}

// Another copy's rewrite (or any tool) that changes the line a post went on top of loses no
// line of this copy's; the line changed is another's, and it is named.
TEST_F(RoomNoticeTest, AnEditOfTheLineBelowAPostIsNamedButNotAsThisCopysLine) {
  const auto window = started();
  send(*window, "hi");
  ASSERT_EQ(read_bytes(chat()), "taro >hi\r\nA\r\nB\r\n\r\n");
  tick(*window);
  write_bytes(chat(), "hana >x\r\ntaro >hi\r\nA (edited)\r\nB\r\n\r\n");
  tick(*window);
  ASSERT_EQ(texts(*window).size(), 1);
  EXPECT_EQ(texts(*window)[0].toStdString(),
            "行「A」がチャットファイルから消えました（ロックの届かない別のコピーがファイルを書き直しました）。");
  EXPECT_EQ(window->Edit1->text(), "");
}

// Lines of other copies that vanish are counted in the notice with this copy's own.
TEST_F(RoomNoticeTest, OtherCopiesLinesFoundGoneAreCountedWithThisCopysOwn) {
  const auto window = started();
  write_bytes(chat(), "hana >1\r\njiro >2\r\nA\r\nB\r\n\r\n");
  tick(*window);
  send(*window, "hi");
  tick(*window);
  // A copy that read the room long ago writes it over: two lines of others and this copy's go.
  write_bytes(chat(), "saburo >old view\r\nA\r\nB\r\n\r\n");
  tick(*window);
  ASSERT_EQ(texts(*window).size(), 1);
  const QString lost = texts(*window)[0];
  EXPECT_TRUE(lost.startsWith(QStringLiteral("3 行が"))) << lost.toStdString();
  for (const char* line : {"「taro >hi」", "「hana >1」", "「jiro >2」"}) {
    EXPECT_TRUE(lost.contains(QString::fromUtf8(line))) << line;
  }
  EXPECT_EQ(window->Edit1->text(), QStringLiteral("hi"));  // this copy's line goes back
  EXPECT_TRUE(boxes_.errors.empty());
}

// A post reads the file before it writes: what it read takes the place of the lines shown, so a
// line gone since the last tick is named then, not passed over.
TEST_F(RoomNoticeTest, ALineGoneBeforeAPostIsNamedByThePost) {
  const auto window = started();
  write_bytes(chat(), "saburo >x\r\nB\r\n");  // written over by a copy whose view had no A
  send(*window, "hi");
  ASSERT_EQ(texts(*window).size(), 1);
  EXPECT_TRUE(texts(*window)[0].contains(QStringLiteral("「A」"))) << texts(*window)[0].toStdString();
  EXPECT_EQ(read_bytes(chat()), "taro >hi\r\nsaburo >x\r\nB\r\n\r\n");
  tick(*window);
  EXPECT_EQ(texts(*window).size(), 1);
  EXPECT_FALSE(texts(*window)[0].contains(QStringLiteral("taro >hi")));
}

// A load that meets another machine's save half done sees a torn file; the fresh read that
// follows has every line, and it is what is shown, so that the torn line is not missed later.
std::string torn_chat;
int torn_opens = 0;

int tearing_open(const char* path, int flags, mode_t mode) {
  if (path == torn_chat && (flags & O_ACCMODE) == O_RDONLY) {
    ++torn_opens;
    if (torn_opens == 1) write_bytes(torn_chat, "x >1\r\nAB\r\n");  // the tick's probe and load
    if (torn_opens == 2) write_bytes(torn_chat, "x >1\r\nA\r\nB\r\n");  // the fresh read
  }
  return sys_io::real_open(path, flags, mode);
}

TEST_F(RoomNoticeTest, ATornLoadIsNeitherReportedNorShown) {
  const auto window = started();
  write_bytes(chat(), "x >1\r\nA\r\nB\r\n");
  torn_chat = chat();
  torn_opens = 0;
  sys_io::open_fn = tearing_open;
  tick(*window);
  sys_io::restore();
  EXPECT_EQ(torn_opens, 2);
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"x >1", "A", "B"}));
  tick(*window);
  EXPECT_TRUE(texts(*window).isEmpty()) << texts(*window).join(QStringLiteral(" | ")).toStdString();
}

// A reset by the last one out (the count at 0) while this copy is counted wipes no line of
// anyone's that could be kept: it is told as a reset, and the copy joins again, so that the next
// leave cannot reset the room under it. A file wiped to the banner while the count says people
// are in is a loss, and the copy joins again all the same.
TEST_F(RoomNoticeTest, AResetWhileCountedIsToldAndTheCopyJoinsAgain) {
  const auto window = started();
  send(*window, "hi");
  tick(*window);
  ASSERT_EQ(read_bytes(log()), "2\r\n");
  write_bytes(log(), "0\r\n");  // the count lost this copy's join, and the last one left
  write_bytes(chat(), "--Velodi2 ChatSystem--\r\n");
  tick(*window);
  ASSERT_EQ(texts(*window).size(), 1);
  EXPECT_EQ(texts(*window)[0].toStdString(),
            "入室中に部屋がリセットされました（チャットログの人数が 0 になっていました）。入室し直しました。");
  EXPECT_EQ(read_bytes(log()), "1\r\n");
  EXPECT_EQ(window->session().Count, 1);
  EXPECT_EQ(window->Edit1->text(), "");
  notice(*window)->dismiss(0);

  send(*window, "again");
  tick(*window);
  // Another copy in the room found the reset first and joined again: the count says 1 now. The
  // lines are named as lost, and this copy joins again too, so that both are counted.
  write_bytes(log(), "1\r\n");
  write_bytes(chat(), "--Velodi2 ChatSystem--\r\n");
  tick(*window);
  ASSERT_EQ(texts(*window).size(), 2);
  EXPECT_TRUE(texts(*window).join(QStringLiteral(" | ")).contains(QStringLiteral("「taro >again」")));
  EXPECT_TRUE(texts(*window).join(QStringLiteral(" | ")).contains(QStringLiteral("入室し直しました")));
  EXPECT_EQ(read_bytes(log()), "2\r\n");
  EXPECT_EQ(window->session().Count, 2);
}

}  // namespace
}  // namespace velodi::test
