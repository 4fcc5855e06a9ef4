// The main window's handlers: the tick, send, Exit, the leave, and two copies in one room.
#include <fcntl.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "settings_dialog.h"
#include "about_box.h"
#include "file_hold.h"
#include "line_file.h"
#include "room.h"
#include "sys_io.h"
#include "transcript_view.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

using namespace std::string_literals;

const std::string kBannerFile = "--Velodi2 ChatSystem--\r\n";
const std::string kLeaveLineAtTop = "taroさんが退室しました\r\n";

class MainWindow : public ProgramTest {
 protected:
  // A started window in a room of one other participant, after its first tick.
  std::unique_ptr<ui::MainWindow> started(const std::string& chat_bytes = "A\r\nB\r\n") {
    write_settings();
    write_room(chat_bytes, "1\r\n");
    auto window = start();
    EXPECT_TRUE(window);
    if (window) tick(*window);
    return window;
  }
};

TEST_F(MainWindow, TickShowsTheChatFileAndTakesItsPath) {
  const auto window = started();
  EXPECT_EQ(window->session().ChatFile, chat());
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(window->transcript_text(), "A\r\nB\r\n");

  write_bytes(chat(), "C\r\nA\r\nB\r\n");
  tick(*window);
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_TRUE(boxes_.messages.empty());
}

TEST_F(MainWindow, TickWithAMissingChatFileAsksForSettingsNextTime) {
  const auto window = started();
  ASSERT_TRUE(delete_file(chat()));
  tick(*window);
  EXPECT_EQ(boxes_.messages, std::vector<std::string>{"チャットファイルが見つかりません"});
  EXPECT_EQ(window->session().NeedSettings, "1");
  EXPECT_TRUE(window->timer_running());
  tick(*window);
  EXPECT_FALSE(window->timer_running());
  EXPECT_TRUE(ui::the_settings_dialog->isVisible());
}

// Another machine's client replaces the chat file by removing it and renaming the new content
// into place: a tick that comes in between waits that moment out instead of asking for the
// settings.
std::string replaced_chat;
int replaced_opens = 0;

int replacing_open(const char* path, int flags, mode_t mode) {
  if (path == replaced_chat && ++replaced_opens == 1) {
    write_bytes(replaced_chat + ".new", "C\r\nA\r\nB\r\n");
    ::unlink(replaced_chat.c_str());
  } else if (path == replaced_chat && replaced_opens == 2) {
    ::rename((replaced_chat + ".new").c_str(), replaced_chat.c_str());
  }
  return sys_io::real_open(path, flags, mode);
}

TEST_F(MainWindow, AChatFileMissingForAMomentIsWaitedFor) {
  const auto window = started();
  replaced_chat = chat();
  replaced_opens = 0;
  sys_io::open_fn = replacing_open;
  tick(*window);
  sys_io::restore();
  EXPECT_TRUE(boxes_.messages.empty());
  EXPECT_EQ(window->session().NeedSettings, "");
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"C", "A", "B"}));
}

// Anyone who can write the shared folder can put a link where the chat file was; the copy then
// treats the chat file as missing, and neither the tick nor Exit nor the leave writes through it.
TEST_F(MainWindow, AChatFileReplacedByALinkIsNeitherReadNorWritten) {
  const auto window = started();
  const std::string target = program_.file("victim.txt");
  write_bytes(target, "mine\n");
  ASSERT_TRUE(delete_file(chat()));
  ASSERT_EQ(::symlink(target.c_str(), chat().c_str()), 0);

  tick(*window);
  EXPECT_EQ(boxes_.messages, std::vector<std::string>{"チャットファイルが見つかりません"});
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"A", "B"}));

  send(*window, "hi");
  window->Exit1Click();
  EXPECT_EQ(read_bytes(target), "mine\n");
  EXPECT_FALSE(boxes_.errors.empty());
}

TEST_F(MainWindow, TickWithAMissingSettingsFileShowsTheMessageThenTheError) {
  const auto window = started();
  ASSERT_TRUE(delete_file(set_dat()));
  // set.dat is probed and read on the worker: both boxes come when the tick's outcome does.
  tick(*window);
  EXPECT_EQ(boxes_.messages, std::vector<std::string>{"設定ファイルが見つかりません"});
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{"ファイル " + exe_dir() + "/set.dat は開けません."});
  EXPECT_TRUE(window->timer_running());
}

TEST_F(MainWindow, ChatPathChangeIsProbedAtOnceButUsedAfterTheNextTick) {
  const auto window = started();
  const std::string other = room_.file("other.txt");
  write_bytes(other, "O\r\n");
  write_bytes(set_dat(), other + "\r\ntaro\r\n" + log() + "\r\n");
  send(*window, "to the old file");
  EXPECT_EQ(read_bytes(chat()), "taro >to the old file\r\nA\r\nB\r\n\r\n");
  tick(*window);
  EXPECT_EQ(window->session().ChatFile, other);
  send(*window, "to the new file");
  EXPECT_EQ(read_bytes(other), "taro >to the new file\r\nO\r\n\r\n");
}

TEST_F(MainWindow, SendWritesTheEntryOnTopOfTheBytesAsLoaded) {
  // Bytes that are not valid UTF-8 show as a replacement mark but are written back unchanged.
  const auto window = started("caf\xe9\r\nB\r\n");
  EXPECT_EQ(shown(*window)[0], "caf\xef\xbf\xbd");
  send(*window, QStringLiteral("こんにちは"));
  EXPECT_EQ(read_bytes(chat()), "taro >こんにちは\r\ncaf\xe9\r\nB\r\n\r\n");
  EXPECT_EQ(window->Edit1->text(), "");
  EXPECT_TRUE(window->timer_running());
  EXPECT_EQ(window->session().HandleName, "taro");
  EXPECT_EQ(window->transcript_text(), "caf\xe9\r\nB\r\n");  // the lines as loaded for the send
}

TEST_F(MainWindow, EnterKeysSendAndOtherKeysDoNot) {
  const auto window = started("A\r\n");
  struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool sends;
  } const cases[] = {
      {Qt::Key_Return, Qt::NoModifier, true},   {Qt::Key_Return, Qt::ShiftModifier, true},
      {Qt::Key_Return, Qt::ControlModifier, true}, {Qt::Key_Enter, Qt::KeypadModifier, true},
      {Qt::Key_A, Qt::NoModifier, false},       {Qt::Key_Tab, Qt::NoModifier, false},
  };
  for (const auto& c : cases) {
    const std::string before = read_bytes(chat());
    press(*window, c.key, c.modifiers);
    EXPECT_EQ(read_bytes(chat()) != before, c.sends) << c.key << " " << c.modifiers;
  }
  // An empty input line still sends the handle name and the mark.
  EXPECT_EQ(load(chat()).item(0), "taro >");
}

TEST_F(MainWindow, EnterThatConfirmsACompositionDoesNotSend) {
  const auto window = started("A\r\n");
  window->Edit1->setFocus();
  QInputMethodEvent composing(QStringLiteral("にほん"), {});
  QApplication::sendEvent(window->Edit1, &composing);
  press(*window, Qt::Key_Return);
  EXPECT_EQ(read_bytes(chat()), "A\r\n");
  QInputMethodEvent committed;
  committed.setCommitString(QStringLiteral("日本"));
  QApplication::sendEvent(window->Edit1, &committed);
  press(*window, Qt::Key_Return);
  EXPECT_EQ(read_bytes(chat()), "taro >日本\r\nA\r\n\r\n");
}

std::unique_ptr<Child> held_for_a_while(const std::string& path, const char* kind);

// An Enter before any tick has found the chat file waits for the first tick and sends to the
// chat file it found. Where the start found no chat file (the settings are asked for, no tick
// will look for it), the Enter says so at once; nothing is written and the text stays typed.
TEST_F(MainWindow, SendBeforeTheFirstTickWaitsForIt) {
  struct {
    const char* what;
    bool chat_file_missing;
    bool waits;
    std::string chat_after;
    std::vector<std::string> messages_at_enter;  // besides those of the start
    QString input_after;
  } const cases[] = {
      {"the chat file is there", false, true, "taro >early\r\nA\r\n\r\n", {}, ""},
      {"the chat file is missing", true, false, "", {"チャットファイルが見つかりません"}, "early"},
  };
  for (const auto& c : cases) {
    write_settings();
    write_room("A\r\n", "1\r\n");
    if (c.chat_file_missing) {
      ASSERT_TRUE(delete_file(chat()));
    }
    const auto window = start();
    ASSERT_TRUE(window) << c.what;
    boxes_.messages.clear();
    boxes_.errors.clear();
    send(*window, "early");
    EXPECT_EQ(window->sends_waiting(), c.waits ? 1 : 0) << c.what;
    EXPECT_EQ(window->Edit1->isReadOnly(), c.waits) << c.what << ": the input waits with the line";
    EXPECT_EQ(boxes_.messages, c.messages_at_enter) << c.what;

    tick(*window);
    EXPECT_EQ(c.chat_file_missing ? std::string() : read_bytes(chat()), c.chat_after) << c.what;
    EXPECT_TRUE(boxes_.errors.empty()) << c.what;
    EXPECT_EQ(window->Edit1->text(), c.input_after) << c.what;
    EXPECT_EQ(window->sends_waiting(), 0) << c.what;
    EXPECT_FALSE(window->Edit1->isReadOnly()) << c.what;
  }
}

// The settings' OK finds the chat file anew, at once: an Enter right after it waits for that
// tick and sends to the chat file the settings name now, on a first start as after a change of
// the chat file; when the file named is not there, the waiting Enter fails with the tick's
// message, once, and the refresh goes on.
TEST_F(MainWindow, TheFirstEnterAfterTheSettingsOkSendsToTheChatFileTheyName) {
  const std::string chat_b = room_.file("chat-b.txt");
  struct {
    const char* what;
    bool first_start;
    std::string chat_named;
    std::string chat_after;
    std::string chat_b_after;
    std::vector<std::string> messages_after_ok;
    QString input_after;
  } const cases[] = {
      {"first start", true, chat(), "taro >hello\r\nA\r\n\r\n", "B\r\n", {}, ""},
      {"another chat file", false, chat_b, "A\r\n", "taro >hello\r\nB\r\n\r\n", {}, ""},
      {"a chat file that is not there", false, room_.file("none.txt"), "A\r\n", "B\r\n",
       {"チャットファイルが見つかりません"}, "hello"},
  };
  for (const auto& c : cases) {
    if (c.first_start) {
      write_bytes(set_dat(), "\r\n\r\n\r\n");
      write_bytes(marker(), "");
    } else {
      write_settings();
    }
    write_room("A\r\n", "1\r\n");
    write_bytes(chat_b, "B\r\n");
    const auto window = start();
    ASSERT_TRUE(window) << c.what;
    window->show();
    QCoreApplication::processEvents();  // the first tick, as the window comes up
    window->finish_pending();
    if (!c.first_start) window->Seting1Click();
    ASSERT_TRUE(ui::the_settings_dialog->isVisible()) << c.what;
    boxes_.messages.clear();
    ui::the_settings_dialog->Edit1->setText(ui::to_widget(c.chat_named));
    ui::the_settings_dialog->Edit2->setText(QStringLiteral("taro"));
    ui::the_settings_dialog->Edit3->setText(ui::to_widget(log()));
    ui::the_settings_dialog->Button2->click();
    window->Edit1->setText(QStringLiteral("hello"));
    QTest::keyClick(window->Edit1, Qt::Key_Return);  // before any tick has run since the OK
    EXPECT_TRUE(boxes_.errors.empty()) << c.what << ": " << boxes_.errors.front();
    // The tick the OK queued, then what follows it.
    QCoreApplication::processEvents();
    window->finish_pending();
    EXPECT_EQ(read_bytes(chat()), c.chat_after) << c.what;
    EXPECT_EQ(read_bytes(chat_b), c.chat_b_after) << c.what;
    EXPECT_EQ(boxes_.messages, c.messages_after_ok) << c.what;
    EXPECT_TRUE(boxes_.errors.empty()) << c.what;
    EXPECT_EQ(window->Edit1->text(), c.input_after) << c.what;
    EXPECT_EQ(window->sends_waiting(), 0) << c.what;
    EXPECT_TRUE(window->timer_running()) << c.what << ": the refresh goes on";
    window->Edit1->clear();
    EXPECT_TRUE(window->close()) << c.what;
  }
}

// The first tick comes when the window is shown, not a second later; an Enter pressed while
// that tick's load waits for another copy's save is sent on top once the load is done.
TEST_F(MainWindow, EnterDuringASlowFirstLoadSendsTheLineOnTop) {
  write_settings();
  write_room("A\r\n", "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  const auto saver = held_for_a_while(chat(), "exclusive");
  window->show();
  QCoreApplication::sendPostedEvents();  // what the event loop does first: no second passes
  ASSERT_TRUE(window->loading()) << "the first tick has begun";
  send(*window, "early");
  EXPECT_EQ(read_bytes(chat()), "taro >early\r\nA\r\n\r\n");
  EXPECT_EQ(window->session().ChatFile, chat());
  EXPECT_EQ(window->Edit1->text(), "");
  EXPECT_TRUE(window->timer_running());
  EXPECT_TRUE(boxes_.errors.empty());
  EXPECT_EQ(saver->wait(), 0);
}

TEST_F(MainWindow, SendWithoutAHandleNameShowsTheTranscriptThenTheError) {
  const auto window = started("A\r\n");
  write_bytes(set_dat(), chat() + "\r\n");
  write_bytes(chat(), "N\r\nA\r\n");
  send(*window, "hi");
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{"リストのインデックスが範囲を超えています (1)"});
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"N", "A"}));
  EXPECT_EQ(read_bytes(chat()), "N\r\nA\r\n");
}

TEST_F(MainWindow, MenuCommandsShowTheOtherWindows) {
  const auto window = started();
  window->Seting1Click();
  EXPECT_FALSE(window->timer_running());
  EXPECT_TRUE(ui::the_settings_dialog->isVisible());
  ui::the_settings_dialog->Button3Click();
  EXPECT_TRUE(window->timer_running());

  window->About1Click();
  window->About1Click();  // already open: only brought to the front
  EXPECT_TRUE(ui::the_about_box->isVisible());
  EXPECT_TRUE(window->timer_running());
  EXPECT_EQ(ui::the_about_box->windowTitle(), "VelodiVer2 -About");
  ui::the_about_box->BitBtn1Click();
  EXPECT_FALSE(ui::the_about_box->isVisible());

  EXPECT_EQ(window->Menu1->title(), "Menu");
  EXPECT_EQ(window->Seting1->text(), "Seting");
  EXPECT_TRUE(window->N1->isSeparator());
  EXPECT_EQ(window->Exit1->text(), "Exit");
  EXPECT_EQ(window->Help1->title(), "Help");
  EXPECT_EQ(window->About1->text(), "About");
}

TEST_F(MainWindow, ExitRewritesLeavesAndResetsWhenLastOut) {
  const auto window = started("A\r\n");
  window->show();
  ASSERT_EQ(read_bytes(log()), "2\r\n");
  write_bytes(log(), "1\r\n");  // the other participant has gone
  window->Exit1Click();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(read_bytes(log()), "0\r\n");
  EXPECT_EQ(read_bytes(chat()), kBannerFile);
  EXPECT_TRUE(boxes_.errors.empty());
}

TEST_F(MainWindow, ExitWithoutAChatLogRewritesTheChatFileAndEnds) {
  const auto window = started("A\r\n");
  window->show();
  ASSERT_TRUE(delete_file(log()));
  window->Exit1Click();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(read_bytes(chat()), "A\r\n\r\n");  // the rewrite adds one empty line
  EXPECT_TRUE(boxes_.errors.empty());
}

TEST_F(MainWindow, ExitWithTheChatFileMissing) {
  const auto window = started("A\r\n");
  window->show();
  ASSERT_TRUE(delete_file(chat()));
  // The leave then tries to load the same missing file: the close is cancelled.
  window->Exit1Click();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{"ファイル " + chat() + " は開けません."});
  EXPECT_EQ(read_bytes(log()), "2\r\n");
  EXPECT_FALSE(exists(chat()));
  // With the chat log gone too, nothing is written and the program ends.
  ASSERT_TRUE(delete_file(log()));
  window->Exit1Click();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(exists(chat()));
}

TEST_F(MainWindow, SendWhileAnotherCopyLoadsShowsTheTranscriptThenTheCreateError) {
  const auto window = started("A\r\n");
  write_bytes(chat(), "N\r\nA\r\n");
  Child loader({roomtool(), "hold", chat(), "3", "shared"});
  ASSERT_EQ(loader.read_line(), "held");
  send(*window, "hi");
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{"ファイル " + chat() + " を作成できません."});
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"N", "A"}));
  EXPECT_EQ(window->Edit1->text(), "hi");
  EXPECT_EQ(loader.wait(), 0);
  EXPECT_EQ(read_bytes(chat()), "N\r\nA\r\n");
}

TEST_F(MainWindow, LeaveWritesTheLeaveLineAndCountsDown) {
  const auto window = started("A\r\n");
  window->show();
  EXPECT_TRUE(window->close());
  EXPECT_EQ(read_bytes(chat()), "taroさんが退室しました\r\nA\r\n\r\n");
  EXPECT_EQ(read_bytes(log()), "1\r\n");
}

TEST_F(MainWindow, FailedLeaveKeepsTheWindowOpen) {
  write_settings();
  write_room("A\r\n", "1\r\n");
  const auto window = start();  // no tick yet: ChatFile is empty
  window->show();
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{"ファイル  は開けません."});
  EXPECT_FALSE(window->timer_running());
  EXPECT_EQ(read_bytes(log()), "2\r\n");
  // Once a tick has found the chat file, closing works.
  tick(*window);
  EXPECT_TRUE(window->close());
  EXPECT_EQ(read_bytes(log()), "1\r\n");
}

TEST_F(MainWindow, CloseWithoutAChatLogWritesNothing) {
  const auto window = started("A\r\n");
  window->show();
  ASSERT_TRUE(delete_file(log()));
  EXPECT_TRUE(window->close());
  EXPECT_EQ(read_bytes(chat()), "A\r\n");
  EXPECT_FALSE(exists(log()));
}

TEST_F(MainWindow, ResizingKeepsTheRightMarginsAndHeights) {
  const auto window = started();
  window->show();
  const int client = window->centralWidget()->width();
  EXPECT_EQ(window->Memo1->geometry(), QRect(0, 0, client - 4, 361));
  EXPECT_EQ(window->Edit1->geometry(), QRect(0, 368, client - 7, 20));
  window->resize(window->width() + 100, window->height() + 50);
  QApplication::processEvents();
  const int wider = window->centralWidget()->width();
  EXPECT_EQ(wider, client + 100);
  EXPECT_EQ(window->Memo1->geometry(), QRect(0, 0, wider - 4, 361));
  EXPECT_EQ(window->Edit1->geometry(), QRect(0, 368, wider - 7, 20));
}

TEST_F(MainWindow, TextShowsAsPlainText) {
  const auto window = started("<b>bold</b> <a href=\"x\">link</a>\r\n");
  EXPECT_EQ(shown(*window), std::vector<std::string>{"<b>bold</b> <a href=\"x\">link</a>"});
}

// Another copy holding the chat file as a load ("shared") or a save ("exclusive") would, for a
// little while: the window's load or send on the worker waits for it, so the test can act while
// that operation is under way.
std::unique_ptr<Child> held_for_a_while(const std::string& path, const char* kind) {
  auto holder = std::make_unique<Child>(std::vector<std::string>{roomtool(), "hold", path, "0.5", kind});
  EXPECT_EQ(holder->read_line(), "held");
  return holder;
}

// A send waits for the tick under way and goes to the chat file that tick found: here the
// settings name another chat file, which the tick takes as ChatFile.
TEST_F(MainWindow, SendDuringATicksLoadRunsAfterItToTheChatFileItFound) {
  const auto window = started("A\r\n");
  const std::string other = room_.file("other.txt");
  write_bytes(other, "N\r\n");
  write_bytes(set_dat(), other + "\r\ntaro\r\n" + log() + "\r\n");
  const auto saver = held_for_a_while(other, "exclusive");
  window->Timer1Timer();
  EXPECT_TRUE(window->loading());
  window->Edit1->setText("hi");
  QTest::keyClick(window->Edit1, Qt::Key_Return);
  EXPECT_FALSE(window->sending()) << "it waits for the tick";
  EXPECT_TRUE(window->Edit1->isReadOnly());
  window->finish_pending();

  EXPECT_EQ(window->session().ChatFile, other);
  EXPECT_EQ(read_bytes(other), "taro >hi\r\nN\r\n\r\n");
  EXPECT_EQ(read_bytes(chat()), "A\r\n");
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"N"}));  // as the send loaded them
  EXPECT_EQ(window->Edit1->text(), "");
  EXPECT_FALSE(window->sending());
  EXPECT_FALSE(window->loading());
  EXPECT_TRUE(window->timer_running());
  EXPECT_TRUE(boxes_.messages.empty());
  EXPECT_TRUE(boxes_.errors.empty());
  EXPECT_EQ(saver->wait(), 0);
  tick(*window);
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"taro >hi", "N", ""}));
}

TEST_F(MainWindow, EnterDuringASendSendsAfterItWithTheInputAsItIsThen) {
  const auto window = started("A\r\n");
  const QPalette taking_keys = window->Edit1->palette();
  const auto loader = held_for_a_while(chat(), "shared");
  window->Edit1->setText("first");
  QTest::keyClick(window->Edit1, Qt::Key_Return);
  ASSERT_TRUE(window->sending());
  // Busy: read-only and greyed, so what is typed meanwhile is refused, and Enter waits.
  EXPECT_TRUE(window->Edit1->isReadOnly());
  EXPECT_NE(window->Edit1->palette().color(QPalette::Base), taking_keys.color(QPalette::Base));
  QTest::keyClicks(window->Edit1, "x");
  EXPECT_EQ(window->Edit1->text(), "first");
  QTest::keyClick(window->Edit1, Qt::Key_Return);
  window->finish_pending();

  // The second send found the input cleared of what the first one sent.
  EXPECT_EQ(read_bytes(chat()), "taro >\r\ntaro >first\r\nA\r\n\r\n\r\n");
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"taro >first", "A", ""}));
  EXPECT_EQ(window->Edit1->text(), "");
  EXPECT_FALSE(window->Edit1->isReadOnly());
  EXPECT_EQ(window->Edit1->palette().color(QPalette::Base), taking_keys.color(QPalette::Base));
  EXPECT_TRUE(window->timer_running());
  EXPECT_TRUE(boxes_.errors.empty());
  EXPECT_EQ(loader->wait(), 0);
}

TEST_F(MainWindow, ExitDuringASendWaitsForItThenRewritesAndLeaves) {
  const auto window = started("A\r\n");
  window->show();
  const auto loader = held_for_a_while(chat(), "shared");
  window->Edit1->setText("bye");
  QTest::keyClick(window->Edit1, Qt::Key_Return);
  ASSERT_TRUE(window->sending());
  window->Exit1Click();

  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(read_bytes(chat()), "taroさんが退室しました\r\ntaro >bye\r\nA\r\n\r\n\r\n\r\n");
  EXPECT_EQ(read_bytes(log()), "1\r\n");
  EXPECT_TRUE(boxes_.errors.empty());
  EXPECT_EQ(loader->wait(), 0);
}

TEST_F(MainWindow, ATickThatComesBackAfterTheTimerStoppedIsNotShown) {
  const auto window = started("A\r\n");
  write_bytes(chat(), "N\r\nA\r\n");
  const auto saver = held_for_a_while(chat(), "exclusive");
  window->Timer1Timer();
  window->Seting1Click();
  window->finish_pending();
  EXPECT_EQ(shown(*window), std::vector<std::string>{"A"});
  EXPECT_FALSE(window->loading());
  EXPECT_TRUE(ui::the_settings_dialog->isVisible());
  EXPECT_TRUE(boxes_.messages.empty());
  EXPECT_TRUE(boxes_.errors.empty());
  EXPECT_EQ(saver->wait(), 0);
  // The dropped load did not count as shown: once the timer runs again, the next tick loads.
  ui::the_settings_dialog->Button3Click();
  ASSERT_TRUE(window->timer_running());
  tick(*window);
  EXPECT_EQ(shown(*window), (std::vector<std::string>{"N", "A"}));
}

// Errors of the operations on the worker open their box at the same point of the sequence as
// when the operation ran in place: after the lines the operation read are shown, before the
// input is cleared and the timer started.
TEST_F(MainWindow, ErrorsFromTheWorkerComeAfterTheLinesTheySaw) {
  struct {
    const char* what;
    bool without_handle_name;  // set.dat loses its handle name line
    const char* hold;          // another copy's hold during the send, or nullptr
    std::string error;
  } const cases[] = {
      {"no handle name", true, nullptr, "リストのインデックスが範囲を超えています (1)"},
      {"another copy loading", false, "shared", "ファイル " + chat() + " を作成できません."},
  };
  for (const auto& c : cases) {
    const auto window = started("A\r\n");
    if (c.without_handle_name) write_bytes(set_dat(), chat() + "\r\n");
    write_bytes(chat(), "N\r\nA\r\n");
    std::unique_ptr<Child> holder;
    if (c.hold != nullptr) {
      holder = std::make_unique<Child>(std::vector<std::string>{roomtool(), "hold", chat(), "1.5", c.hold});
      ASSERT_EQ(holder->read_line(), "held") << c.what;
    }
    std::vector<std::string> shown_at_box;
    bool busy_at_box = true;
    boxes_.on_box = [&] {
      shown_at_box = shown(*window);
      busy_at_box = window->Edit1->isReadOnly();
    };
    send(*window, "hi");
    boxes_.on_box = nullptr;

    EXPECT_EQ(boxes_.errors, std::vector<std::string>{c.error}) << c.what;
    EXPECT_EQ(shown_at_box, (std::vector<std::string>{"N", "A"})) << c.what;
    EXPECT_FALSE(busy_at_box) << c.what;
    EXPECT_EQ(window->Edit1->text(), "hi") << c.what;
    EXPECT_FALSE(window->timer_running()) << c.what;
    EXPECT_EQ(read_bytes(chat()), "N\r\nA\r\n") << c.what;
    if (holder) {
      EXPECT_EQ(holder->wait(), 0) << c.what;
    }
    boxes_.errors.clear();
    write_settings();
  }
}

TEST_F(MainWindow, FailingSendsInARowShowTheirErrorsInOrder) {
  const auto window = started("A\r\n");
  ASSERT_TRUE(delete_file(chat()));  // gone since the tick: every send fails at its load
  window->Edit1->setText("lost");
  QTest::keyClick(window->Edit1, Qt::Key_Return);
  QTest::keyClick(window->Edit1, Qt::Key_Return);
  window->finish_pending();
  const std::string error = "ファイル " + chat() + " は開けません.";
  EXPECT_EQ(boxes_.errors, (std::vector<std::string>{error, error}));
  EXPECT_EQ(window->Edit1->text(), "lost");
  EXPECT_FALSE(window->Edit1->isReadOnly());
  EXPECT_FALSE(exists(chat()));
}

TEST_F(MainWindow, TickDuringALongSaveShowsTheMissingFileMessageAndAsksForSettings) {
  // The chat file's probe, on the worker, gives up while another copy's save holds the file
  // longer than the wait; its message comes back with the transcript as it was.
  const auto window = started("A\r\n");
  Child saver({roomtool(), "hold", chat(), "2", "exclusive"});
  ASSERT_EQ(saver.read_line(), "held");
  std::vector<std::string> shown_at_box;
  boxes_.on_box = [&] { shown_at_box = shown(*window); };
  tick(*window);
  boxes_.on_box = nullptr;
  EXPECT_EQ(boxes_.messages, std::vector<std::string>{"チャットファイルが見つかりません"});
  EXPECT_EQ(shown_at_box, std::vector<std::string>{"A"});
  EXPECT_EQ(window->session().NeedSettings, "1");
  EXPECT_TRUE(window->timer_running());
  EXPECT_EQ(saver.wait(), 0);
}

// A chat file of `count` lines "hana >N", newest first, and a tail of empty lines.
std::string long_room(int count, int blanks = 0) {
  std::string bytes;
  for (int i = count; i > 0; --i) bytes += "hana >" + std::to_string(i) + "\r\n";
  for (int i = 0; i < blanks; ++i) bytes += "\r\n";
  return bytes;
}

TEST_F(MainWindow, OwnSendWhileScrolledAwayGoesToTheTop) {
  const auto window = started(long_room(100));
  window->Memo1->scroll_rows(40);
  send(*window, "mine");
  EXPECT_TRUE(window->Memo1->at_top());
  tick(*window);
  EXPECT_EQ(shown(*window)[0], "taro >mine");
  EXPECT_TRUE(window->Memo1->at_top());
  EXPECT_EQ(window->Memo1->new_lines_above(), 0u);
}

TEST_F(MainWindow, AnotherCopysPostWhileScrolledAwayIsCountedAboveUntilHome) {
  const auto window = started(long_room(100));
  window->Memo1->scroll_rows(40);
  const std::string reading = shown(*window)[window->Memo1->top_line()];
  post(chat(), "hana", "one");
  post(chat(), "hana", "two");
  tick(*window);
  EXPECT_EQ(shown(*window)[window->Memo1->top_line()], reading) << "the view stays on what was read";
  EXPECT_EQ(window->Memo1->new_lines_above(), 2u);
  QTest::keyClick(window->Memo1, Qt::Key_Home);
  EXPECT_TRUE(window->Memo1->at_top());
  EXPECT_EQ(window->Memo1->new_lines_above(), 0u);
}

TEST_F(MainWindow, EndShowsTextAndTheBlankTailIsWrittenBack) {
  const std::string room = long_room(100, 300);
  const auto window = started(room);
  QTest::keyClick(window->Memo1, Qt::Key_End);
  EXPECT_EQ(shown(*window)[window->Memo1->bottom_line()], "hana >1");
  window->show();
  write_bytes(log(), "5\r\n");
  window->Exit1Click();
  EXPECT_EQ(read_bytes(chat()), "taroさんが退室しました\r\n" + room + "\r\n\r\n");
}

struct ForwardedKey {
  const char* name;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  int moves;  // -1 up (or to the top), +1 down (or to the end)
};

void PrintTo(const ForwardedKey& k, std::ostream* os) { *os << k.name; }

class KeysFromTheInputLine : public MainWindow, public ::testing::WithParamInterface<ForwardedKey> {};

TEST_P(KeysFromTheInputLine, ScrollTheTranscriptAndLeaveTheInputAlone) {
  const ForwardedKey& k = GetParam();
  const std::string room = long_room(200, 50);
  const auto window = started(room);
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  window->Memo1->scroll_rows(100);
  const std::size_t before = window->Memo1->top_line();
  window->Edit1->setFocus();
  window->Edit1->setText("draft");
  window->Edit1->setCursorPosition(2);

  press(*window, k.key, k.modifiers);
  if (k.moves < 0) {
    EXPECT_LT(window->Memo1->top_line(), before);
  } else {
    EXPECT_GT(window->Memo1->top_line(), before);
  }
  if (k.modifiers == Qt::ControlModifier && k.key == Qt::Key_Home) {
    EXPECT_TRUE(window->Memo1->at_top());
  }
  if (k.modifiers == Qt::ControlModifier && k.key == Qt::Key_End) {
    EXPECT_EQ(shown(*window)[window->Memo1->bottom_line()], "hana >1");
  }
  EXPECT_EQ(window->Edit1->text(), "draft");
  if (k.key == Qt::Key_PageUp || k.key == Qt::Key_PageDown) {
    EXPECT_EQ(window->Edit1->cursorPosition(), 2);
  }
  EXPECT_TRUE(window->Edit1->hasFocus());
  EXPECT_EQ(read_bytes(chat()), room) << "nothing was sent";
}

INSTANTIATE_TEST_SUITE_P(Keys, KeysFromTheInputLine,
                         ::testing::Values(ForwardedKey{"page_down", Qt::Key_PageDown, Qt::NoModifier, 1},
                                           ForwardedKey{"page_up", Qt::Key_PageUp, Qt::NoModifier, -1},
                                           ForwardedKey{"ctrl_home", Qt::Key_Home, Qt::ControlModifier, -1},
                                           ForwardedKey{"ctrl_end", Qt::Key_End, Qt::ControlModifier, 1}),
                         [](const ::testing::TestParamInfo<ForwardedKey>& row) { return std::string(row.param.name); });

TEST_F(MainWindow, TheTranscriptHasTheFirstFocus) {
  const auto window = started();
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(QApplication::focusWidget(), window->Memo1);
}

// Text typed while the transcript has the focus goes to the input line, which takes the focus;
// the transcript keeps the keys that move and copy.
TEST_F(MainWindow, TypingAtTheTranscriptGoesToTheInputLine) {
  struct {
    const char* what;
    std::function<void(QWidget*)> type;
    QString input;
    bool moves_focus;
  } const cases[] = {
      {"letters", [](QWidget* w) { QTest::keyClicks(w, "hi there"); }, "hi there", true},
      {"capitals and marks", [](QWidget* w) { QTest::keyClicks(w, "Hi! 1?"); }, "Hi! 1?", true},
      {"an input method's text",
       [](QWidget* w) {
         QInputMethodEvent committed;
         committed.setCommitString(QStringLiteral("日本"));
         QApplication::sendEvent(w, &committed);
       },
       QStringLiteral("日本"), true},
      {"page down", [](QWidget* w) { QTest::keyClick(w, Qt::Key_PageDown); }, "", false},
      {"select all", [](QWidget* w) { QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier); }, "", false},
      {"copy", [](QWidget* w) { QTest::keyClick(w, Qt::Key_C, Qt::ControlModifier); }, "", false},
      {"home", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Home); }, "", false},
  };
  const auto window = started(long_room(100));
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  for (const auto& c : cases) {
    window->Edit1->clear();
    window->Memo1->setFocus();
    c.type(window->Memo1);
    EXPECT_EQ(window->Edit1->text(), c.input) << c.what;
    EXPECT_EQ(QApplication::focusWidget(), c.moves_focus ? static_cast<QWidget*>(window->Edit1) : window->Memo1)
        << c.what;
  }
  EXPECT_EQ(read_bytes(chat()), long_room(100)) << "nothing was sent";
}

TEST_F(MainWindow, PastedLineBreaksAreSentAsSpaces) {
  const auto window = started("A\r\n");
  struct {
    const char* name;
    QString clipboard;
    std::string line;
  } const cases[] = {
      {"a forged line", QStringLiteral("a\nFAKE >forged"), "taro >a FAKE >forged"},
      {"CR LF pairs and a last break", QStringLiteral("one\r\ntwo\r\n"), "taro >one two "},
      {"separators", QString::fromUtf16(u"x\u2028y\u2029z\u0085w"), "taro >x y z w"},
  };
  for (const auto& c : cases) {
    write_bytes(chat(), "A\r\n");
    QGuiApplication::clipboard()->setText(c.clipboard);
    window->Edit1->clear();
    window->Edit1->setFocus();
    press(*window, Qt::Key_V, Qt::ControlModifier);
    ASSERT_FALSE(window->Edit1->text().isEmpty()) << c.name << ": nothing was pasted";
    press(*window, Qt::Key_Return);
    EXPECT_EQ(read_bytes(chat()), c.line + "\r\nA\r\n\r\n") << c.name;
  }
}

// Exit and the leave run their reads and writes off the window's thread: while another copy's
// load holds the chat file, the window's event loop goes on, and the input line says that the
// window is leaving.
TEST_F(MainWindow, TheWindowAnswersWhileItLeaves) {
  const auto window = started("A\r\n");
  window->show();
  const auto loader = held_for_a_while(chat(), "shared");
  bool answered = false;
  bool leaving = false;
  bool input_busy = false;
  QString input_says;
  QTimer::singleShot(100, window.get(), [&] {
    answered = true;
    leaving = window->leaving();
    input_busy = window->Edit1->isReadOnly();
    input_says = window->Edit1->placeholderText();
  });
  window->Exit1Click();
  EXPECT_TRUE(answered) << "the event loop ran during Exit";
  EXPECT_TRUE(leaving);
  EXPECT_TRUE(input_busy);
  EXPECT_EQ(input_says, QStringLiteral("退室しています…"));
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(read_bytes(chat()), kLeaveLineAtTop + "A\r\n\r\n\r\n");
  EXPECT_EQ(read_bytes(log()), "1\r\n");
  EXPECT_TRUE(boxes_.errors.empty());
  EXPECT_EQ(loader->wait(), 0);
}

// A chat file out of reach (another copy holds it past the wait, or it grew past the size
// limit) keeps only the leave line from being written: the count is a file of its own, so the
// copy still counts itself out (resetting the room when it was the last one out and the reset
// can be had), the error is shown, and the window closes.
TEST_F(MainWindow, AChatFileOutOfReachStillLetsTheWindowCloseCountedOut) {
  struct {
    const char* what;
    const char* hold;   // another copy's hold of the chat file, past the wait; or none
    bool over_the_limit;
    bool by_exit;
    std::string log_before;
    std::string error;  // CHAT for the chat file's path
    std::string log_after;
    bool reset;
  } const cases[] = {
      {"another copy loading, closed by the close box", "shared", false, false, "2\r\n",
       "ファイル CHAT を作成できません.", "1\r\n", false},
      {"another copy saving, by Exit", "exclusive", false, true, "2\r\n", "ファイル CHAT は開けません.", "1\r\n",
       false},
      {"over the size limit, the last one out", nullptr, true, false, "1\r\n", "ファイル CHAT は開けません.",
       "0\r\n", true},
      {"over the size limit, by Exit", nullptr, true, true, "2\r\n", "ファイル CHAT は開けません.", "1\r\n",
       false},
  };
  for (const auto& c : cases) {
    boxes_.errors.clear();
    boxes_.messages.clear();
    const auto window = started("A\r\n");
    write_bytes(log(), c.log_before);
    window->show();
    if (c.over_the_limit) {
      ASSERT_EQ(::truncate(chat().c_str(), kLargestFile + 1), 0);  // sparse: no disk space is used
    }
    std::unique_ptr<Child> holder;
    if (c.hold != nullptr) {
      holder = std::make_unique<Child>(std::vector<std::string>{roomtool(), "hold", chat(), "2.5", c.hold});
      ASSERT_EQ(holder->read_line(), "held") << c.what;
    }
    if (c.by_exit) {
      window->Exit1Click();
    } else {
      window->close();
    }
    std::string error = c.error;
    error.replace(error.find("CHAT"), 4, chat());
    EXPECT_EQ(boxes_.errors, std::vector<std::string>{error}) << c.what;
    EXPECT_TRUE(boxes_.messages.empty()) << c.what << ": a hold is no missing file";
    EXPECT_FALSE(window->isVisible()) << c.what;
    EXPECT_EQ(read_bytes(log()), c.log_after) << c.what;
    if (c.reset) {
      EXPECT_EQ(read_bytes(chat()), kBannerFile) << c.what;
    } else if (!c.over_the_limit) {
      EXPECT_EQ(read_bytes(chat()), "A\r\n") << c.what << ": no leave line, nothing else changed";
    }
    if (holder) {
      EXPECT_EQ(holder->wait(), 0) << c.what;
    }
  }
}

// A leave that fails for another reason refuses the close; the next close that fails too asks
// whether to close without leaving, as the user may have no other way out.
TEST_F(MainWindow, ASecondFailedCloseOffersToCloseWithoutLeaving) {
  const auto window = started("A\r\n");
  write_bytes(log(), "abc\r\n");
  window->show();
  EXPECT_FALSE(window->close());
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{"'abc' は整数ではありません."});
  EXPECT_TRUE(boxes_.close_questions.empty());

  boxes_.close_answer = false;
  EXPECT_FALSE(window->close());
  EXPECT_EQ(boxes_.close_questions, std::vector<std::string>{"'abc' は整数ではありません."});
  EXPECT_TRUE(window->isVisible());

  boxes_.close_answer = true;
  EXPECT_TRUE(window->close());
  EXPECT_EQ(boxes_.close_questions.size(), 2U);
  EXPECT_EQ(boxes_.errors.size(), 1U);
  EXPECT_EQ(read_bytes(log()), "abc\r\n");
  EXPECT_EQ(read_bytes(chat()), kLeaveLineAtTop + "A\r\n\r\n") << "one leave line, from the first attempt";
}

// A leave whose count step or reset failed: the next attempt to close goes on from that step.
struct RetriedLeave {
  const char* name;
  std::string log_before;
  // Puts an obstacle in the way of the first attempt to close; it is gone when the result goes.
  std::function<std::shared_ptr<void>(const std::string& chat, const std::string& log)> obstacle;
  std::string first_error;  // CHAT and LOG stand for the paths
  // Runs between the two attempts (another copy, say).
  std::function<void(const std::string& chat, const std::string& log)> meanwhile;
  std::string chat_after;
  std::string log_after;
};

void PrintTo(const RetriedLeave& c, std::ostream* os) { *os << c.name; }

// The chat file whose saves are refused at their open while a test says so.
std::string refused_chat_save;

int open_refusing_the_chat_save(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && path == refused_chat_save) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

std::shared_ptr<void> chat_save_refused(const std::string& chat, const std::string&) {
  refused_chat_save = chat;
  const auto previous = sys_io::open_fn;
  sys_io::open_fn = open_refusing_the_chat_save;
  return std::shared_ptr<void>(nullptr, [previous](void*) {
    sys_io::open_fn = previous;
    refused_chat_save.clear();
  });
}

// Another copy's load keeps the chat log file held for a while.
std::shared_ptr<void> log_held_by_a_load(const std::string&, const std::string& log) {
  auto loader = std::make_shared<Child>(std::vector<std::string>{roomtool(), "hold", log, "2", "shared"});
  EXPECT_EQ(loader->read_line(), "held");
  return std::shared_ptr<void>(loader, loader.get());
}

const std::string kLeaveLine = "taroさんが退室しました\r\n";

class LeaveRetried : public MainWindow, public ::testing::WithParamInterface<RetriedLeave> {};

TEST_P(LeaveRetried, GoesOnFromTheFailedStep) {
  const RetriedLeave& c = GetParam();
  const auto window = started("A\r\n");
  write_bytes(log(), c.log_before);
  window->show();
  std::string first_error = c.first_error;
  if (auto at = first_error.find("CHAT"); at != std::string::npos) first_error.replace(at, 4, chat());
  if (auto at = first_error.find("LOG"); at != std::string::npos) first_error.replace(at, 3, log());
  {
    const auto in_the_way = c.obstacle(chat(), log());
    EXPECT_FALSE(window->close());
  }
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{first_error});
  EXPECT_TRUE(window->isVisible());
  if (c.meanwhile) c.meanwhile(chat(), log());
  EXPECT_TRUE(window->close());
  EXPECT_EQ(boxes_.errors.size(), 1U) << boxes_.errors.back();
  EXPECT_EQ(read_bytes(chat()), c.chat_after);
  EXPECT_EQ(read_bytes(log()), c.log_after);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LeaveRetried,
    ::testing::Values(
        RetriedLeave{"count_step_refused", "2\r\n", log_held_by_a_load, "ファイル LOG を作成できません.", {},
                     kLeaveLine + "A\r\n\r\n", "1\r\n"},
        RetriedLeave{"reset_refused", "1\r\n", chat_save_refused, "ファイル CHAT を作成できません.", {},
                     kBannerFile, "0\r\n"},
        RetriedLeave{"reset_refused_then_another_copy_joined_and_posted", "1\r\n", chat_save_refused,
                     "ファイル CHAT を作成できません.",
                     [](const std::string& chat, const std::string& log) {
                       join(log);
                       post(chat, "hana", "hi");
                     },
                     "hana >hi\r\n" + kLeaveLine + "A\r\n\r\n\r\n", "1\r\n"}),
    [](const ::testing::TestParamInfo<RetriedLeave>& row) { return std::string(row.param.name); });

// The count counts each copy once, in the chat log file where it counted itself.
struct CountedOnce {
  const char* name;
  bool first_start;           // ch.dat is there: the copy does not join
  bool settings_name_other;   // after the start, set.dat names another chat log file
  bool session_ends;          // the desktop session ends instead of the window closing
  std::string joined_log_after;
  std::string other_log_after;
  std::string chat_after;
};

void PrintTo(const CountedOnce& c, std::ostream* os) { *os << c.name; }

class CountedOnceOnly : public ProgramTest, public ::testing::WithParamInterface<CountedOnce> {};

TEST_P(CountedOnceOnly, LeaveTakesAwayOnlyWhatTheJoinAdded) {
  const CountedOnce& c = GetParam();
  const std::string other_log = room_.file("other-log.txt");
  write_settings();
  write_room("A\r\n", "1\r\n");  // one other participant
  write_bytes(other_log, "1\r\n");
  if (c.first_start) write_bytes(marker(), "");
  const auto window = start();
  ASSERT_TRUE(window);
  ui::the_settings_dialog->Button3Click();  // the settings dialog's Cancel: no settings are needed now
  tick(*window);
  ASSERT_EQ(window->session().ChatFile, chat());
  if (c.settings_name_other) write_bytes(set_dat(), chat() + "\r\ntaro\r\n" + other_log + "\r\n");
  window->show();
  if (c.session_ends) {
    window->leave_quietly();
  } else {
    EXPECT_TRUE(window->close());
  }
  EXPECT_TRUE(boxes_.errors.empty());
  EXPECT_EQ(read_bytes(log()), c.joined_log_after);
  EXPECT_EQ(read_bytes(other_log), c.other_log_after);
  EXPECT_EQ(read_bytes(chat()), c.chat_after);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CountedOnceOnly,
    ::testing::Values(
        CountedOnce{"first_start_takes_nothing_away", true, false, false, "1\r\n", "1\r\n",
                    kLeaveLine + "A\r\n\r\n"},
        CountedOnce{"first_start_at_the_end_of_the_session", true, false, true, "1\r\n", "1\r\n",
                    kLeaveLine + "A\r\n\r\n"},
        CountedOnce{"other_log_in_the_settings_counts_down_the_joined_one", false, true, false, "1\r\n",
                    "1\r\n", kLeaveLine + "A\r\n\r\n"},
        CountedOnce{"other_log_at_the_end_of_the_session", false, true, true, "1\r\n", "1\r\n",
                    kLeaveLine + "A\r\n\r\n"}),
    [](const ::testing::TestParamInfo<CountedOnce>& row) { return std::string(row.param.name); });

TEST_F(MainWindow, EndOfSessionBeforeTheFirstTickCountsDownAndResetsTheChatFileOfTheSettings) {
  write_settings();
  write_room("hana >bye\r\n", "0\r\n");
  const auto window = start();  // joins: 1
  ASSERT_EQ(read_bytes(log()), "1\r\n");
  // No tick has taken the chat file's path, so the leave sequence fails at its load; the copy
  // still takes its one away and, the room being empty, resets the chat file.
  window->leave_quietly();
  EXPECT_EQ(read_bytes(log()), "0\r\n");
  EXPECT_EQ(read_bytes(chat()), kBannerFile);
}

// Two copies with two program folders in one room, as two people would use them.
class TwoCopies : public ProgramTest {};

TEST_F(TwoCopies, ChatAndLeaveTheRoomEmpty) {
  write_room(kBannerFile, "0\r\n");
  write_settings("taro");
  TempDir second_folder;
  write_bytes(second_folder.file("set.dat"), chat() + "\r\nhana\r\n" + log() + "\r\n");

  auto taro = std::make_unique<ui::MainWindow>(exe_dir());
  auto hana = std::make_unique<ui::MainWindow>(second_folder.path() + "/");
  EXPECT_EQ(read_bytes(log()), "2\r\n");
  tick(*taro);
  tick(*hana);

  send(*taro, "hello");
  tick(*hana);
  EXPECT_EQ(shown(*hana)[0], "taro >hello");
  send(*hana, "hi taro");
  tick(*taro);
  EXPECT_EQ(shown(*taro), (std::vector<std::string>{"hana >hi taro", "taro >hello", "--Velodi2 ChatSystem--", "", ""}));

  taro->show();
  hana->show();
  EXPECT_TRUE(taro->close());
  EXPECT_EQ(read_bytes(log()), "1\r\n");
  EXPECT_EQ(load(chat()).item(0), "taroさんが退室しました");
  EXPECT_TRUE(hana->close());
  EXPECT_EQ(read_bytes(log()), "0\r\n");
  EXPECT_EQ(read_bytes(chat()), kBannerFile);
  EXPECT_TRUE(boxes_.errors.empty());
}

// The README's way to a second copy, after a first start: the first copy is counted from its
// settings' OK, so the second copy's leave does not empty the room under it.
TEST_F(TwoCopies, AFirstStartCountedAtOkKeepsTheRoomWhenTheSecondCopyLeaves) {
  write_room(kBannerFile, "0\r\n");
  write_settings("taro");
  write_bytes(marker(), "");
  auto taro = start();
  ASSERT_TRUE(taro);
  tick(*taro);  // the first tick asks for the settings
  ASSERT_TRUE(ui::the_settings_dialog->isVisible());
  ui::the_settings_dialog->Button2->click();
  EXPECT_EQ(read_bytes(log()), "1\r\n");
  tick(*taro);
  send(*taro, "hello");

  TempDir second_folder;
  write_bytes(second_folder.file("set.dat"), chat() + "\r\nhana\r\n" + log() + "\r\n");
  auto hana = std::make_unique<ui::MainWindow>(second_folder.path() + "/");
  EXPECT_EQ(read_bytes(log()), "2\r\n");
  tick(*hana);
  send(*hana, "hi taro");
  hana->show();
  EXPECT_TRUE(hana->close());
  EXPECT_EQ(read_bytes(log()), "1\r\n");
  tick(*taro);
  EXPECT_EQ(shown(*taro), (std::vector<std::string>{"hanaさんが退室しました", "hana >hi taro", "taro >hello",
                                                     "--Velodi2 ChatSystem--", "", "", ""}));

  taro->show();
  EXPECT_TRUE(taro->close());
  EXPECT_EQ(read_bytes(log()), "0\r\n");
  EXPECT_EQ(read_bytes(chat()), kBannerFile);
  EXPECT_TRUE(boxes_.errors.empty());
}

}  // namespace
}  // namespace velodi::test
