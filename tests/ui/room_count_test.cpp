// The count follows the copy: a copy is counted in the chat log file its settings name from the
// settings dialog's OK on, whether it did not join at start or was counted in another room. The
// room is known by its files: the same files by other paths change nothing, and a move into a
// room that uses the same chat file never resets it. A field holds one line.
#include <QLineEdit>
#include <QPushButton>

#include "settings_dialog.h"
#include "line_file.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

const std::string kBanner = "--Velodi2 ChatSystem--\r\n";
const std::string kLeave = "taroさんが退室しました\r\n";

// Room A is the fixture's room; room B is a second pair of files beside it. Each holds one
// other participant unless a case says otherwise.
struct Move {
  const char* name;
  bool first_start;      // ch.dat is there: the copy does not join at start
  bool log_missing;      // set.dat names a chat log file that is not there at start
  std::string log_a;     // room A's count before the start
  // What the OK names: 'A' room A, 'B' room B, 'L' room B's chat log file only, 'K' room B's
  // chat file only, 'S' room A's files by other paths; 'C' is Cancel.
  char ok_room;
  std::string log_a_after_ok;
  std::string log_b_after_ok;
  std::string chat_a_after_ok;
  std::string log_a_after_close;
  std::string log_b_after_close;
  std::string chat_a_after_close;
  std::string chat_b_after_close;
};

void PrintTo(const Move& m, std::ostream* os) { *os << m.name; }

class SettingsOkLineBreak : public ProgramTest {};

class SettingsOk : public ProgramTest, public ::testing::WithParamInterface<Move> {
 protected:
  std::string chat_b() const { return room_.file("chat-b.txt"); }
  std::string log_b() const { return room_.file("log-b.txt"); }
};

TEST_P(SettingsOk, CountsTheCopyInTheRoomItNames) {
  const Move& m = GetParam();
  write_room("A\r\n", m.log_a);
  write_bytes(chat_b(), "B\r\n");
  write_bytes(log_b(), "1\r\n");
  const std::string log_at_start = m.log_missing ? room_.file("missing.txt") : log();
  write_bytes(set_dat(), chat() + "\r\ntaro\r\n" + log_at_start + "\r\n");
  if (m.first_start) write_bytes(marker(), "");
  const auto window = start();
  ASSERT_TRUE(window);
  tick(*window);

  const bool chat_b_named = m.ok_room == 'B' || m.ok_room == 'K';
  const bool log_b_named = m.ok_room == 'B' || m.ok_room == 'L';
  const bool respelled = m.ok_room == 'S';
  ui::the_settings_dialog->Edit1->setText(
      ui::to_widget(chat_b_named ? chat_b() : respelled ? room_.path() + "/./chat.txt" : chat()));
  ui::the_settings_dialog->Edit3->setText(ui::to_widget(log_b_named ? log_b() : respelled ? room_.path() + "//log.txt" : log()));
  (m.ok_room == 'C' ? ui::the_settings_dialog->Button3 : ui::the_settings_dialog->Button2)->click();
  EXPECT_TRUE(boxes_.errors.empty()) << boxes_.errors.front();
  EXPECT_EQ(read_bytes(log()), m.log_a_after_ok);
  EXPECT_EQ(read_bytes(log_b()), m.log_b_after_ok);
  EXPECT_EQ(read_bytes(chat()), m.chat_a_after_ok);
  EXPECT_EQ(read_bytes(chat_b()), "B\r\n");

  tick(*window);
  window->show();
  EXPECT_TRUE(window->close());
  EXPECT_TRUE(boxes_.errors.empty()) << boxes_.errors.front();
  EXPECT_EQ(read_bytes(log()), m.log_a_after_close);
  EXPECT_EQ(read_bytes(log_b()), m.log_b_after_close);
  EXPECT_EQ(read_bytes(chat()), m.chat_a_after_close);
  EXPECT_EQ(read_bytes(chat_b()), m.chat_b_after_close);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, SettingsOk,
    ::testing::Values(
        Move{"first_start_joins_at_ok", true, false, "1\r\n", 'A', "2\r\n", "1\r\n", "A\r\n", "1\r\n", "1\r\n",
             kLeave + "A\r\n\r\n", "B\r\n"},
        Move{"chat_log_set_after_a_start_without_it", false, true, "1\r\n", 'A', "2\r\n", "1\r\n", "A\r\n", "1\r\n",
             "1\r\n", kLeave + "A\r\n\r\n", "B\r\n"},
        Move{"ok_that_keeps_the_room_changes_no_count", false, false, "1\r\n", 'A', "2\r\n", "1\r\n", "A\r\n",
             "1\r\n", "1\r\n", kLeave + "A\r\n\r\n", "B\r\n"},
        Move{"cancel_changes_no_count", true, false, "1\r\n", 'C', "1\r\n", "1\r\n", "A\r\n", "1\r\n", "1\r\n",
             kLeave + "A\r\n\r\n", "B\r\n"},
        Move{"move_leaves_the_old_room_and_joins_the_new", false, false, "1\r\n", 'B', "1\r\n", "2\r\n",
             kLeave + "A\r\n\r\n", "1\r\n", "1\r\n", kLeave + "A\r\n\r\n", kLeave + "B\r\n\r\n"},
        Move{"move_as_the_last_one_out_resets_the_old_room", false, false, "0\r\n", 'B', "0\r\n", "2\r\n", kBanner,
             "0\r\n", "1\r\n", kBanner, kLeave + "B\r\n\r\n"},
        // Only the chat log file changes: the copy leaves room A's count for room B's, and both
        // rooms use chat A, which the leave tells and the close tells again.
        Move{"only_the_chat_log_changes", false, false, "1\r\n", 'L', "1\r\n", "2\r\n", kLeave + "A\r\n\r\n",
             "1\r\n", "1\r\n", kLeave + kLeave + "A\r\n\r\n\r\n", "B\r\n"},
        // The last one out of room A's count moves into a room that uses chat A: it is not reset.
        Move{"only_the_chat_log_changes_as_the_last_one_out", false, false, "0\r\n", 'L', "0\r\n", "2\r\n",
             kLeave + "A\r\n\r\n", "0\r\n", "1\r\n", kLeave + kLeave + "A\r\n\r\n\r\n", "B\r\n"},
        // Only the chat file changes: the count stays where it is; the next tick takes chat B.
        Move{"only_the_chat_file_changes", false, false, "1\r\n", 'K', "2\r\n", "1\r\n", "A\r\n", "1\r\n",
             "1\r\n", "A\r\n", kLeave + "B\r\n\r\n"},
        Move{"the_same_files_by_other_paths_change_nothing", false, false, "0\r\n", 'S', "1\r\n", "1\r\n",
             "A\r\n", "0\r\n", "1\r\n", kBanner, "B\r\n"}),
    [](const ::testing::TestParamInfo<Move>& row) { return std::string(row.param.name); });

// A line break in a field never reaches set.dat: one at the end is dropped, one inside refuses
// the OK with a box that names the field, and nothing else happens then.
TEST_F(SettingsOkLineBreak, AtTheEndIsDroppedAndInsideRefusesTheOk) {
  struct {
    const char* what;
    int field;  // 1 chat file, 2 handle name, 3 chat log file
    QString add_at_end;
    QString add_inside;
    std::string error;
  } const cases[] = {
      {"chat file, pasted with a newline", 1, QStringLiteral("\n"), {}, ""},
      {"chat file, with CR LF", 1, QStringLiteral("\r\n"), {}, ""},
      {"handle name", 2, QStringLiteral("\n"), {}, ""},
      {"chat log file", 3, QStringLiteral("\r"), {}, ""},
      {"chat file, inside", 1, {}, QStringLiteral("\n"), "「チャットファイル設定」は一行で入力してください."},
      {"handle name, inside", 2, {}, QStringLiteral("\r\n"), "「ハンドルネーム」は一行で入力してください."},
      {"chat log file, inside", 3, {}, QStringLiteral("\r"), "「チャットログ設定」は一行で入力してください."},
  };
  for (const auto& c : cases) {
    boxes_.errors.clear();
    write_settings();
    write_room("A\r\n", "1\r\n");
    const auto window = start();
    ASSERT_TRUE(window) << c.what;
    tick(*window);
    const std::string saved = read_bytes(set_dat());
    window->Seting1Click();
    QLineEdit* const field = c.field == 1 ? ui::the_settings_dialog->Edit1 : c.field == 2 ? ui::the_settings_dialog->Edit2 : ui::the_settings_dialog->Edit3;
    const QString text = field->text();
    field->setText(c.add_inside.isEmpty() ? text + c.add_at_end : text.left(3) + c.add_inside + text.mid(3));
    ui::the_settings_dialog->Button2->click();
    if (c.error.empty()) {
      EXPECT_TRUE(boxes_.errors.empty()) << c.what;
      EXPECT_EQ(read_bytes(set_dat()), saved) << c.what << ": three lines, the break dropped";
      EXPECT_EQ(field->text(), text) << c.what;
      EXPECT_FALSE(ui::the_settings_dialog->isVisible()) << c.what;
    } else {
      EXPECT_EQ(boxes_.errors, std::vector<std::string>{c.error}) << c.what;
      EXPECT_EQ(read_bytes(set_dat()), saved) << c.what << ": not saved";
      EXPECT_TRUE(ui::the_settings_dialog->isVisible()) << c.what;
      EXPECT_FALSE(window->timer_running()) << c.what;
      field->setText(text);
    }
    EXPECT_EQ(read_bytes(log()), "2\r\n") << c.what << ": the copy stays counted in its room";
    EXPECT_EQ(read_bytes(chat()), "A\r\n") << c.what;
    window->show();
    EXPECT_TRUE(window->close()) << c.what;
  }
}

class SettingsOkFails : public ProgramTest {};

// A join that fails leaves the copy uncounted, and the next OK tries again.
TEST_F(SettingsOkFails, AFailedJoinIsTriedAgainAtTheNextOk) {
  write_settings();
  write_room("A\r\n", "abc\r\n");
  write_bytes(marker(), "");
  const auto window = start();
  ASSERT_TRUE(window);
  tick(*window);
  ui::the_settings_dialog->Button2->click();
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{"'abc' は整数ではありません."});
  EXPECT_FALSE(ui::the_settings_dialog->isVisible()) << "the settings were saved";
  EXPECT_TRUE(window->timer_running());

  write_bytes(log(), "1\r\n");
  window->Seting1Click();
  ui::the_settings_dialog->Button2->click();
  EXPECT_EQ(read_bytes(log()), "2\r\n");
  EXPECT_EQ(boxes_.errors.size(), 1U);
}

// A leave of the old room that fails leaves the copy counted there; the close leaves it then.
TEST_F(SettingsOkFails, AFailedLeaveOfTheOldRoomIsFinishedByTheClose) {
  const std::string chat_b = room_.file("chat-b.txt");
  const std::string log_b = room_.file("log-b.txt");
  write_settings();
  write_room("A\r\n", "1\r\n");
  write_bytes(chat_b, "B\r\n");
  write_bytes(log_b, "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  tick(*window);
  {
    // Another copy's load holds the chat file longer than a save waits for it.
    Child loader({roomtool(), "hold", chat(), "2", "shared"});
    ASSERT_EQ(loader.read_line(), "held");
    window->Seting1Click();
    ui::the_settings_dialog->Edit1->setText(ui::to_widget(chat_b));
    ui::the_settings_dialog->Edit3->setText(ui::to_widget(log_b));
    ui::the_settings_dialog->Button2->click();
    EXPECT_EQ(boxes_.errors, std::vector<std::string>{"ファイル " + chat() + " を作成できません."});
    EXPECT_EQ(loader.wait(), 0);
  }
  EXPECT_EQ(read_bytes(log()), "2\r\n") << "still counted in the old room";
  EXPECT_EQ(read_bytes(log_b), "1\r\n") << "not counted in the new one";
  EXPECT_EQ(read_bytes(chat()), "A\r\n");

  tick(*window);
  ASSERT_EQ(window->session().ChatFile, chat_b);
  window->show();
  EXPECT_TRUE(window->close());
  EXPECT_EQ(boxes_.errors.size(), 1U) << boxes_.errors.back();
  EXPECT_EQ(read_bytes(chat()), kLeave + "A\r\n\r\n");
  EXPECT_EQ(read_bytes(log()), "1\r\n");
  EXPECT_EQ(read_bytes(chat_b), kLeave + "B\r\n\r\n") << "shown there, as a copy not counted is";
  EXPECT_EQ(read_bytes(log_b), "1\r\n");
}

}  // namespace
}  // namespace velodi::test
