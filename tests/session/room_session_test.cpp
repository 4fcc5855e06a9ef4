// The room session without a window: sequences of the user's actions, each checked against the
// room files' bytes and counts and what the session showed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "room_keeper.h"
#include "room.h"
#include "room_record.h"
#include "room_session.h"
#include "room_shell.h"
#include "test_support.h"

namespace velodi::test {
namespace {

using session::RoomSession;
using session::RoomShell;

const std::string kBanner = "--Velodi2 ChatSystem--\r\n";
const std::string kNoChatFile = "チャットファイルが見つかりません";
const std::string kFirstRun = "Velodi2はこのソフトが初めての起動されたことを感知しました、設定を行ってください";

// A shell that records what the session shows and asks.
class RecordingShell final : public RoomShell {
 public:
  bool guarded(const std::function<void()>& handler) override {
    ++asked;
    try {
      handler();
      return true;
    } catch (const std::exception& e) {
      errors.push_back(e.what());
      return false;
    }
  }
  void message(const std::string& text) override {
    ++asked;
    messages.push_back(text);
  }
  void error(const std::string& text) override {
    ++asked;
    errors.push_back(text);
  }
  bool close_without_leaving(const std::string& error) override {
    errors.push_back(error);
    return false;
  }
  void ask_settings() override {
    ++asked;
    ++settings_asked;
  }
  Shown shown() const override {
    ++asked;
    return {lines, serial};
  }
  LineList show_lines(LineList shown_now, TextEncoding room, const LinePlacement*) override {
    ++asked;
    shows.emplace_back(std::string(shown_now.text()), room);
    LineList replaced = std::move(lines);
    lines = std::move(shown_now);
    ++serial;
    return replaced;
  }
  void show_finding(const session::RoomFinding&) override { ++asked; }
  void handle_name_is(const std::string&) override {}
  void wrote(std::string) override {}
  Typed typed() const override { return {QString::fromStdString(input), input}; }
  void sent(const QString& typed) override {
    // As the input line does: the text sent leaves it, what was typed after it stays.
    const std::string text = typed.toStdString();
    if (input.rfind(text, 0) == 0) input.erase(0, text.size());
  }
  void show_busy(bool, bool) override {}
  void send_started(std::shared_ptr<session::SendTicket>) override {}
  void send_ended() override {}

  std::vector<std::string> messages;
  std::vector<std::string> errors;
  int settings_asked = 0;
  LineList lines;
  std::uint64_t serial = 0;
  std::string input;
  mutable int asked = 0;  // calls that show, ask or look at what is shown: the window's work
  std::vector<std::pair<std::string, TextEncoding>> shows;  // the text of each list shown, and its encoding
};

// Two rooms, A and B, and a program folder.
class RoomSessionTest : public ::testing::Test {
 public:
  RoomSessionTest() {
    std::filesystem::create_directories(rooms_.file("a"));
    std::filesystem::create_directories(rooms_.file("b"));
  }
  std::string exe_dir() const { return program_.path() + "/"; }
  std::string set_dat() const { return program_.file("set.dat"); }
  std::string chat(char room) const { return rooms_.file(std::string(1, room) + "/chat.txt"); }
  std::string log(char room) const { return rooms_.file(std::string(1, room) + "/log.txt"); }
  void settings(const std::string& chat_path, const std::string& log_path) {
    write_bytes(set_dat(), chat_path + "\r\ntaro\r\n" + log_path + "\r\n");
  }
  // Room A holding chat_bytes with this count, and settings naming it.
  void lay_room_a(const std::string& count, const std::string& chat_bytes = kBanner) {
    write_bytes(chat('a'), chat_bytes);
    write_bytes(log('a'), count);
    settings(chat('a'), log('a'));
  }
  // A session shown by shell, started on this program folder and past its first tick.
  std::unique_ptr<RoomSession> started(RecordingShell& shell) {
    auto s = std::make_unique<RoomSession>(&shell, exe_dir());
    s->construct();
    shell.guarded([&] { s->Timer1Timer(); });
    s->finish_pending();
    return s;
  }

  TempDir program_;
  TempDir rooms_;
};

// One step of a sequence, on the session and its shell; the fixture gives the paths.
using Step = std::function<void(RoomSessionTest&, RoomSession&, RecordingShell&)>;

Step tick() {
  return [](RoomSessionTest&, RoomSession& s, RecordingShell& shell) {
    shell.guarded([&] { s.Timer1Timer(); });
    s.finish_pending();
  };
}
// Enter with text typed; the send is left to run (finish() lets it end).
Step enter(const std::string& text) {
  return [text](RoomSessionTest&, RoomSession& s, RecordingShell& shell) {
    shell.input = text;
    shell.guarded([&] { s.enter(); });
  };
}
// Lets what is under way or queued end: the worker's jobs with what follows them, and the
// events queued meanwhile (the tick an OK asks for at once).
void settle(RoomSession& s) {
  for (int round = 0; round < 5; ++round) {
    QCoreApplication::processEvents();
    s.finish_pending();
  }
}
Step finish() {
  return [](RoomSessionTest&, RoomSession& s, RecordingShell&) { settle(s); };
}
// A tick whose load is left under way.
Step tick_under_way() {
  return [](RoomSessionTest&, RoomSession& s, RecordingShell& shell) { shell.guarded([&] { s.Timer1Timer(); }); };
}
Step seting() {
  return [](RoomSessionTest&, RoomSession& s, RecordingShell&) { s.Seting1Click(); };
}
// The settings dialog's OK with the settings naming chat and log (paths relative to the rooms).
Step ok(const std::string& chat, const std::string& log) {
  return [chat, log](RoomSessionTest& t, RoomSession& s, RecordingShell& shell) {
    t.settings(t.rooms_.file(chat), t.rooms_.file(log));
    shell.guarded([&] { s.follow_settings(); });
    shell.guarded([&] { s.start_timer(); });
    s.NeedSettings = "0";
  };
}
Step close() {
  return [](RoomSessionTest&, RoomSession& s, RecordingShell&) { s.close_requested(); };
}
// Menu "Exit", whose close is the window's.
Step exit_menu() {
  return [](RoomSessionTest&, RoomSession& s, RecordingShell& shell) {
    shell.guarded([&] { s.Exit1Click([&s] { s.close_requested(); }); });
  };
}
Step end_session() {
  return [](RoomSessionTest&, RoomSession& s, RecordingShell&) { s.leave_quietly(); };
}
// A file of the rooms or the program folder ("set.dat") taken away, or put back.
Step hide(const std::string& name) {
  return [name](RoomSessionTest& t, RoomSession&, RecordingShell&) {
    const std::string path = name == "set.dat" ? t.set_dat() : t.rooms_.file(name);
    std::filesystem::rename(path, path + ".away");
  };
}
Step put_back(const std::string& name) {
  return [name](RoomSessionTest& t, RoomSession&, RecordingShell&) {
    const std::string path = name == "set.dat" ? t.set_dat() : t.rooms_.file(name);
    std::filesystem::rename(path + ".away", path);
  };
}

struct Sequence {
  const char* name;
  bool first_run;                   // ch.dat laid: the settings are asked for first
  std::vector<Step> steps;
  std::string chat_a;               // room A's chat file at the end
  std::string log_a;                // and its chat log file
  std::string chat_b;               // room B's, when it is used ("" when not looked at)
  std::string log_b;
  std::vector<std::string> messages;  // the boxes shown, in order
  std::string log_a_before = "1\r\n";  // room A's count at the start: someone else is in
};

class Sequences : public RoomSessionTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(Sequences, LeaveTheRoomFilesAsTheyShould) {
  const Sequence& c = GetParam();
  write_bytes(chat('a'), kBanner);
  write_bytes(log('a'), c.log_a_before);
  write_bytes(chat('b'), kBanner);
  write_bytes(log('b'), "0\r\n");
  if (c.first_run) {
    write_bytes(set_dat(), "\r\n\r\n\r\n");
    write_bytes(program_.file("ch.dat"), "");
  } else {
    settings(chat('a'), log('a'));
  }
  RecordingShell shell;
  RoomSession s(&shell, exe_dir());
  s.construct();
  for (const Step& step : c.steps) step(*this, s, shell);
  settle(s);

  EXPECT_EQ(read_bytes(chat('a')), c.chat_a);
  EXPECT_EQ(read_bytes(log('a')), c.log_a);
  if (!c.chat_b.empty()) {
    EXPECT_EQ(read_bytes(chat('b')), c.chat_b);
  }
  if (!c.log_b.empty()) {
    EXPECT_EQ(read_bytes(log('b')), c.log_b);
  }
  EXPECT_EQ(shell.messages, c.messages);
  EXPECT_TRUE(shell.errors.empty()) << shell.errors.front();
}

const std::string kTaroLeft = "taroさんが退室しました\r\n";

INSTANTIATE_TEST_SUITE_P(
    RoomSession, Sequences,
    ::testing::Values(
        Sequence{"first_start_joins_nothing_and_asks_for_settings", true, {tick()}, kBanner, "1\r\n", "", "", {kFirstRun}},
        Sequence{"start_joins_and_close_leaves", false, {tick(), close()},
                 kTaroLeft + kBanner + "\r\n", "1\r\n", "", "", {}},
        Sequence{"first_run_ok_then_enter_at_once_sends_to_the_room_named", true,
                 {tick(), ok("a/chat.txt", "a/log.txt"), enter("hello"), finish()},
                 "taro >hello\r\n" + kBanner + "\r\n", "2\r\n", "", "", {kFirstRun}},
        Sequence{"enter_during_a_load_sends_after_it_once", false,
                 {tick(), tick_under_way(), enter("one"), finish()},
                 "taro >one\r\n" + kBanner + "\r\n", "2\r\n", "", "", {}},
        Sequence{"enter_during_a_send_sends_after_it", false,
                 {tick(), enter("one"), enter("two"), finish()},
                 "taro >two\r\ntaro >one\r\n" + kBanner + "\r\n\r\n", "2\r\n", "", "", {}},
        Sequence{"exit_during_a_send_sends_what_waited_then_rewrites_and_leaves", false,
                 {tick(), enter("one"), enter("two"), exit_menu()},
                 kTaroLeft + "taro >two\r\ntaro >one\r\n" + kBanner + "\r\n\r\n\r\n\r\n", "1\r\n", "", "", {}},
        Sequence{"ok_that_moves_leaves_the_old_room_and_joins_the_new", false,
                 {tick(), ok("b/chat.txt", "b/log.txt"), tick()},
                 kTaroLeft + kBanner + "\r\n", "1\r\n", kBanner, "1\r\n", {}},
        Sequence{"ok_to_a_room_sharing_the_chat_file_does_not_reset_it", false,
                 {tick(), enter("hi"), finish(), ok("a/chat.txt", "b/log.txt"), tick()},
                 kTaroLeft + "taro >hi\r\n" + kBanner + "\r\n\r\n", "0\r\n", "", "1\r\n", {}, "0\r\n"},
        Sequence{"the_same_files_by_other_paths_change_nothing", false,
                 {tick(), ok("a/./chat.txt", "b/../a/log.txt"), tick()},
                 kBanner, "2\r\n", "", "0\r\n", {}},
        Sequence{"a_tick_whose_chat_file_is_missing_says_so_and_asks_for_settings", false,
                 {tick(), hide("a/chat.txt"), tick(), tick(), put_back("a/chat.txt")},
                 kBanner, "2\r\n", "", "", {kNoChatFile}},
        Sequence{"the_end_of_the_session_leaves_once", false,
                 {tick(), end_session(), end_session(), close()},
                 kTaroLeft + kBanner + "\r\n", "1\r\n", "", "", {}}),
    [](const auto& each) { return std::string(each.param.name); });

// "Seting" chosen while a send is under way comes after that send, as it would in place: the
// send's end leaves the timer stopped until OK or Cancel. An Enter pressed after "Seting" is a
// send of its own, which starts the timer again at its end.
TEST_F(RoomSessionTest, SetingDuringASendLeavesTheRefreshStopped) {
  struct Case {
    const char* what;
    bool enter_after_seting;
    bool timer_after;
    std::string chat_after;
  };
  for (const Case& c : {Case{"the send alone", false, false, "taro >hi\r\n" + kBanner + "\r\n"},
                        Case{"with an Enter after Seting", true, true,
                             "taro >\r\ntaro >hi\r\n" + kBanner + "\r\n\r\n"}}) {
    SCOPED_TRACE(c.what);
    lay_room_a("0\r\n");
    RecordingShell shell;
    const auto session = started(shell);
    RoomSession& s = *session;
    enter("hi")(*this, s, shell);
    ASSERT_TRUE(s.sending());
    seting()(*this, s, shell);
    if (c.enter_after_seting) enter("")(*this, s, shell);
    s.finish_pending();
    EXPECT_EQ(read_bytes(chat('a')), c.chat_after);
    EXPECT_EQ(s.timer_running(), c.timer_after);
    EXPECT_EQ(shell.settings_asked, 1);
    s.start_timer();  // the dialog's Cancel
    EXPECT_TRUE(s.timer_running());
    EXPECT_TRUE(shell.errors.empty());
  }
}

// A leave that fails (set.dat gone) refuses the close and stays counted; the next close, with
// set.dat back, leaves once, and the last one out resets the room.
TEST_F(RoomSessionTest, AFailedLeaveThenACloseLeavesOnce) {
  lay_room_a("0\r\n");
  RecordingShell shell;
  const auto session = started(shell);
  RoomSession& s = *session;
  hide("set.dat")(*this, s, shell);
  EXPECT_FALSE(s.close_requested());
  EXPECT_EQ(read_bytes(log('a')), "1\r\n");
  EXPECT_EQ(shell.errors.size(), 1U);
  EXPECT_EQ(s.membership(), RoomSession::Membership::counted);
  put_back("set.dat")(*this, s, shell);
  EXPECT_TRUE(s.close_requested());
  EXPECT_EQ(s.membership(), RoomSession::Membership::counted_out);
  EXPECT_EQ(read_bytes(log('a')), "0\r\n");
  EXPECT_EQ(read_bytes(chat('a')), kBanner);  // reset: the last one out
  EXPECT_FALSE(exists(room_record_path(set_dat())));
}

// The session ending while a leave is under way: the leave goes on to its end, once.
TEST_F(RoomSessionTest, TheSessionEndingDuringALeaveLeavesOnce) {
  lay_room_a("1\r\n");
  RecordingShell shell;
  const auto session = started(shell);
  RoomSession& s = *session;
  // The close's leave runs the event loop while it waits for the worker; the end of the session
  // comes in then.
  QMetaObject::invokeMethod(&s, [&s] { s.leave_quietly(); }, Qt::QueuedConnection);
  EXPECT_TRUE(s.close_requested());
  s.finish_pending();
  EXPECT_EQ(read_bytes(log('a')), "1\r\n");
  EXPECT_EQ(read_bytes(chat('a')), kTaroLeft + kBanner + "\r\n");
}

// The first load of a room larger than a read part shows the newest lines ahead of the rest
// when they are certain to be drawn as the whole room draws them, then the whole file: every
// line once, in order, in the room's encoding. Newest lines that both encodings read, with the
// line that decides the room's encoding further down, are not shown ahead.
TEST_F(RoomSessionTest, AFirstLoadShowsTheNewestLinesAheadOfTheRest) {
  const std::string utf8_only = "taro >\xE3\x80\x80hi";     // an ideographic space
  const std::string both = "ken >\xCF\xB2\xC5\xBD";         // half-width katakana, also UTF-8
  const std::string cp932_only = "ken >\x82\xA0";            // a hiragana in code page 932
  ASSERT_EQ(sole_encoding_of(utf8_only), TextEncoding::utf8);
  ASSERT_EQ(sole_encoding_of(both), std::nullopt);
  ASSERT_EQ(sole_encoding_of(cp932_only), TextEncoding::cp932);
  // Lines of the given one to more than a read part (256 KiB), then ASCII lines.
  const auto room_of = [](const std::string& top) {
    std::string bytes;
    while (bytes.size() < 300 * 1024) bytes += top + "\r\n";
    return bytes;
  };
  std::string ascii;
  for (int i = 0; ascii.size() < 600 * 1024; ++i) ascii += "bob >old line " + std::to_string(i) + "\r\n";
  struct Case {
    const char* what;
    std::string chat;
    bool ahead;
    TextEncoding room;
  };
  for (const Case& c : {Case{"ASCII lines", ascii + kBanner, true, TextEncoding::utf8},
                        Case{"UTF-8 lines decide", room_of(utf8_only) + ascii + kBanner, true, TextEncoding::utf8},
                        Case{"decided below the first part", room_of(both) + cp932_only + "\r\n" + ascii + kBanner,
                             false, TextEncoding::cp932}}) {
    SCOPED_TRACE(c.what);
    lay_room_a("0\r\n", c.chat);
    RecordingShell shell;
    const auto session = started(shell);
    ASSERT_EQ(shell.shows.size(), c.ahead ? 2U : 1U);
    EXPECT_EQ(shell.shows.back().first, c.chat);
    for (const auto& [text, room] : shell.shows) EXPECT_EQ(room, c.room);
    if (c.ahead) {
      const std::string& first = shell.shows.front().first;
      EXPECT_FALSE(first.empty());
      EXPECT_LT(first.size(), c.chat.size());
      EXPECT_EQ(c.chat.substr(0, first.size()), first);
      EXPECT_EQ(first.back(), '\n');
    }
    EXPECT_TRUE(shell.errors.empty()) << shell.errors.front();
  }
}

// --- The refresh of an idle room ------------------------------------------------------------

// Runs the event loop (as the window's thread does) for about that long, or until done().
bool events_until(const std::function<bool()>& done, std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Long enough for two ticks and more on a loaded machine; the refresh's period is a second.
constexpr std::chrono::milliseconds kSomeTicks{2600};

// Once the room is idle, its ticks come from the worker and a tick that finds the room as shown
// asks nothing of the window: no look at the lines shown, nothing shown, nothing said.
TEST_F(RoomSessionTest, AnIdleRoomAsksNothingOfTheWindow) {
  lay_room_a("0\r\n", "taro >old\r\n" + kBanner);
  RecordingShell shell;
  const auto session = started(shell);
  ASSERT_TRUE(session->timer_running());
  shell.asked = 0;
  events_until([] { return false; }, kSomeTicks);
  EXPECT_EQ(shell.asked, 0);
  EXPECT_TRUE(session->timer_running());
  EXPECT_EQ(read_bytes(chat('a')), "taro >old\r\n" + kBanner);
}

// What a tick of the worker's watch finds comes back as the timer's tick would have brought it,
// with no tick from the window's timer, also after looks that opened nothing.
TEST_F(RoomSessionTest, WhatAnIdleTickFindsIsShownAndTold) {
  struct Case {
    const char* what;
    std::function<void(RoomSessionTest&)> change;
    std::function<bool(RoomSessionTest&, const RoomSession&, const RecordingShell&)> seen;
  };
  const std::vector<Case> cases{
      {"another copy posts: its line is shown", [](RoomSessionTest& t) { post(t.chat('a'), "jiro", "hi"); },
       [](RoomSessionTest&, const RoomSession&, const RecordingShell& shell) {
         return !shell.lines.empty() && shell.lines.item(0) == "jiro >hi";
       }},
      {"set.dat names another chat file: that one is taken and shown",
       [](RoomSessionTest& t) {
         write_bytes(t.chat('b'), "hanako >in b\r\n" + kBanner);
         t.settings(t.chat('b'), t.log('a'));
       },
       [](RoomSessionTest& t, const RoomSession& s, const RecordingShell& shell) {
         return s.ChatFile == t.chat('b') && !shell.lines.empty() && shell.lines.item(0) == "hanako >in b";
       }},
      {"the chat file is gone: said once, and the settings are needed",
       [](RoomSessionTest& t) { std::filesystem::remove(t.chat('a')); },
       [](RoomSessionTest&, const RoomSession& s, const RecordingShell& shell) {
         return shell.messages == std::vector<std::string>{kNoChatFile} && s.NeedSettings == "1";
       }},
      {"a link to the same bytes put in the chat file's place: refused as a load refuses it",
       [](RoomSessionTest& t) {
         std::filesystem::rename(t.chat('a'), t.chat('a') + ".real");
         std::filesystem::create_symlink(t.chat('a') + ".real", t.chat('a'));
       },
       [](RoomSessionTest&, const RoomSession& s, const RecordingShell& shell) {
         return shell.messages == std::vector<std::string>{kNoChatFile} && s.NeedSettings == "1";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_room_a("0\r\n", "taro >old\r\n" + kBanner);
    RecordingShell shell;
    const auto session = started(shell);
    // Some looks first: the later ones find set.dat and the chat file as they were, by their
    // stamps, and open neither.
    events_until([] { return false; }, kSomeTicks);
    c.change(*this);
    EXPECT_TRUE(events_until([&] { return c.seen(*this, *session, shell); }, std::chrono::seconds(20)));
    EXPECT_TRUE(shell.errors.empty()) << shell.errors.front();
  }
}

// A stopped timer stops the worker's ticks too: nothing comes while the settings are open.
TEST_F(RoomSessionTest, NoIdleTickComesWhileTheTimerIsStopped) {
  lay_room_a("0\r\n", "taro >old\r\n" + kBanner);
  RecordingShell shell;
  const auto session = started(shell);
  session->Seting1Click();
  ASSERT_FALSE(session->timer_running());
  post(chat('a'), "jiro", "unseen");
  events_until([] { return false; }, kSomeTicks);
  ASSERT_FALSE(shell.lines.empty());
  EXPECT_EQ(shell.lines.item(0), "taro >old");
  // The dialog's Cancel starts it again, and the next tick shows the line.
  session->start_timer();
  EXPECT_TRUE(events_until([&] { return shell.lines.item(0) == "jiro >unseen"; }, std::chrono::seconds(20)));
}

// An Enter while the worker's watch brings the ticks sends at once, and the ticks go on after it.
TEST_F(RoomSessionTest, AnEnterInAnIdleRoomSendsAndTheTicksGoOn) {
  lay_room_a("0\r\n", kBanner);
  RecordingShell shell;
  const auto session = started(shell);
  events_until([] { return false; }, std::chrono::milliseconds(1200));  // a look or more has run
  shell.input = "hello";
  shell.guarded([&] { session->enter(); });
  settle(*session);
  EXPECT_EQ(read_bytes(chat('a')), "taro >hello\r\n" + kBanner + "\r\n");
  EXPECT_TRUE(session->timer_running());
  post(chat('a'), "jiro", "after");
  EXPECT_TRUE(events_until([&] { return shell.lines.item(0) == "jiro >after"; }, std::chrono::seconds(20)));
  EXPECT_TRUE(shell.errors.empty()) << shell.errors.front();
}

// --- The keeper ------------------------------------------------------------------------------

// Waits (up to a generous bound, for a loaded machine) until done() holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Keeper : public RoomSessionTest {
 protected:
  Keeper() : saved_(session::keeper_program()) {
    session::keeper_program() = KEEPER_PATH;
    lay_room_a("1\r\n", "old\r\n" + kBanner);
  }
  ~Keeper() override { session::keeper_program() = saved_; }

 private:
  std::string saved_;
};

// The program's own leave lets its keeper go: one leave line, one count down.
TEST_F(Keeper, EndsWithTheProgramsOwnLeaveAndNeverLeavesTwice) {
  pid_t keeper = 0;
  {
    RecordingShell shell;
    const auto session = started(shell);
    RoomSession& s = *session;
    EXPECT_TRUE(exists(room_record_path(set_dat())));
    keeper = s.keeper_pid();
    ASSERT_GT(keeper, 0);
    EXPECT_TRUE(s.close_requested());
  }
  EXPECT_TRUE(eventually([&] { return ::kill(keeper, 0) != 0; })) << "the keeper did not end";
  EXPECT_EQ(read_bytes(log('a')), "1\r\n");
  EXPECT_EQ(read_bytes(chat('a')), kTaroLeft + "old\r\n" + kBanner + "\r\n");
  EXPECT_FALSE(exists(room_record_path(set_dat())));
}

// A session that ends without its leave (as a program killed does: its end of the socket
// closes) is left for by its keeper, from where its own leave had got to; the last one out
// resets the room.
TEST_F(Keeper, LeavesForASessionThatEndedWithoutItsLeave) {
  write_bytes(log('a'), "0\r\n");
  {
    RecordingShell shell;
    const auto session = started(shell);
    EXPECT_EQ(read_bytes(log('a')), "1\r\n");
  }
  EXPECT_TRUE(eventually([&] { return read_bytes(log('a')) == "0\r\n"; }));
  EXPECT_TRUE(eventually([&] { return read_bytes(chat('a')) == kBanner; })) << read_bytes(chat('a'));
  EXPECT_TRUE(eventually([&] { return !exists(room_record_path(set_dat())); }));
}

// The keeper holds its end of the socket pair and nothing else of the program: a descriptor
// the program inherited without close-on-exec would otherwise stay open as long as the keeper.
TEST_F(Keeper, HoldsNoneOfTheProgramsOtherDescriptors) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a launcher's pipe
  ASSERT_GE(inherited, 0);
  auto keeper = session::RoomKeeper::start({log('a'), chat('a'), set_dat(), TextEncoding::utf8,
                                            room_record_path(set_dat())});
  ASSERT_TRUE(keeper);
  // What the keeper holds once it waits for the program: while it starts, its loader and
  // runtime open files of their own for a moment.
  const std::string fds = "/proc/" + std::to_string(keeper->pid()) + "/fd";
  const std::vector<std::string> expected{"0", "1", "2", "3"};
  std::vector<std::string> held;
  EXPECT_TRUE(eventually([&] {
    held.clear();
    for (const auto& entry : std::filesystem::directory_iterator(fds)) held.push_back(entry.path().filename());
    std::sort(held.begin(), held.end());
    return held == expected;
  })) << ::testing::PrintToString(held);
  ::close(inherited);
  keeper->let_go();
}

// A keeper told that the program's own leave line is on top counts down without a second one;
// one told that the leave was forgotten writes it again.
TEST_F(Keeper, WritesALeaveLineOnlyWhereTheProgramHasNot) {
  for (const bool taken_back : {false, true}) {
    SCOPED_TRACE(taken_back ? "taken back" : "written");
    write_bytes(chat('a'), "old\r\n" + kBanner);
    write_bytes(log('a'), "2\r\n");
    auto keeper = session::RoomKeeper::start({log('a'), chat('a'), set_dat(), TextEncoding::utf8,
                                              room_record_path(set_dat())});
    ASSERT_TRUE(keeper);
    keeper->line_written();
    if (taken_back) keeper->line_taken_back();
    keeper.reset();
    EXPECT_TRUE(eventually([&] { return read_bytes(log('a')) == "1\r\n"; }));
    // A save of the chat file leaves the blank line its text ends with, as every save does.
    EXPECT_EQ(read_bytes(chat('a')), taken_back ? kTaroLeft + "old\r\n" + kBanner + "\r\n" : "old\r\n" + kBanner);
  }
}

// The place a run left counted on an earlier boot is taken back at the next start, once; a
// record of this boot (its keeper saw the end) or of another file is not.
TEST_F(RoomSessionTest, APlaceLeftCountedOnAnEarlierBootIsTakenBack) {
  struct Case {
    const char* name;
    bool earlier_boot;
    bool same_file;
    std::string count_after;
    std::size_t messages;
  };
  for (const Case& c : {Case{"earlier boot", true, true, "1\r\n", 1}, Case{"this boot", false, true, "2\r\n", 0},
                        Case{"another file", true, false, "2\r\n", 0}}) {
    SCOPED_TRACE(c.name);
    write_bytes(chat('a'), kBanner);
    write_bytes(log('a'), "1\r\n");
    write_bytes(log('b'), "1\r\n");
    settings(chat('a'), log('a'));
    const std::string record = room_record_path(set_dat());
    record_place(record, c.same_file ? log('a') : log('b'));
    if (c.earlier_boot) {
      // The boot line of the record is another boot's.
      std::string text = read_bytes(record);
      const std::size_t boot = text.find('\n', text.find('\n') + 1) + 1;
      text.replace(boot, text.find('\n', boot) - boot, "an-earlier-boot");
      write_bytes(record, text);
    }
    RecordingShell shell;
    RoomSession s(&shell, exe_dir());
    s.construct();
    EXPECT_EQ(read_bytes(log('a')), c.count_after);
    EXPECT_EQ(shell.messages.size(), c.messages);
    EXPECT_TRUE(place_left_counted(record, log('a')) == false);  // the record is this run's now
    s.close_requested();
  }
}

}  // namespace
}  // namespace velodi::test
