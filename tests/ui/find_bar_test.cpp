// The find bar: Ctrl+F opens it under the transcript, typing searches, Enter and F3 go down,
// Shift with them up, round past the ends; the matches follow new lines; Escape gives the
// focus back.
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <vector>

#include "find_bar.h"
#include "transcript_search.h"
#include "transcript_view.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < timeout_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

class Find : public ProgramTest {
 protected:
  // Opens the bar, puts text in its field, and waits for the search to go through the lines.
  static ui::FindBar& find(ui::MainWindow& window, const QString& text) {
    ui::FindBar& bar = *window.find_bar();
    bar.open();
    bar.field()->setText(text);
    EXPECT_TRUE(wait_until([&] { return !bar.searching(); }));
    return bar;
  }
};

TEST_F(Find, CtrlFOpensTheBarUnderTheTranscriptAndEscapeGivesTheFocusBack) {
  const auto window = started_active("hana >hello\r\n");
  const QRect transcript = window->Memo1->geometry();
  window->Edit1->setFocus();
  window->Edit1->setText("draft");
  QTest::keyClick(window->Edit1, Qt::Key_F, Qt::ControlModifier);
  ui::FindBar& bar = *window->find_bar();
  ASSERT_TRUE(bar.isVisible());
  EXPECT_TRUE(bar.field()->hasFocus());
  EXPECT_EQ(window->Memo1->geometry().bottom() + 1, bar.geometry().top()) << "right under the transcript";
  EXPECT_EQ(bar.geometry().bottom(), transcript.bottom()) << "in the transcript's place";
  EXPECT_EQ(bar.width(), transcript.width());

  QTest::keyClicks(bar.field(), "hel");
  ASSERT_TRUE(wait_until([&] { return !bar.searching(); }));
  EXPECT_EQ(bar.status(), "1 / 1");
  EXPECT_EQ(window->Memo1->selected_text(), "hel");
  QTest::keyClicks(bar.field(), "x");
  ASSERT_TRUE(wait_until([&] { return !bar.searching(); }));
  EXPECT_EQ(bar.status(), QStringLiteral("見つかりません"));
  EXPECT_EQ(window->Memo1->selected_text(), "") << "the match of the shorter text is no longer selected";
  QTest::keyClick(bar.field(), Qt::Key_Backspace);
  ASSERT_TRUE(wait_until([&] { return !bar.searching(); }));
  EXPECT_EQ(window->Memo1->selected_text(), "hel");
  QTest::keyClick(bar.field(), Qt::Key_Return);  // goes to the next match, sends nothing
  EXPECT_EQ(read_bytes(chat()), "hana >hello\r\n");
  EXPECT_EQ(window->Edit1->text(), "draft");

  QTest::keyClick(bar.field(), Qt::Key_Escape);
  EXPECT_FALSE(bar.isVisible());
  EXPECT_EQ(window->Memo1->geometry(), transcript);
  EXPECT_TRUE(window->Edit1->hasFocus()) << "back where it was";
}

struct Case {
  const char* name;
  QString needle;
  QString status;
  QString selected;  // the first match, as the transcript shows it
  std::size_t line;  // and its line
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FindsAsYouType : public Find, public ::testing::WithParamInterface<Case> {};

const std::string kMixedRoom =
    "佐藤 >会議は3時から\r\n"
    "hana >The BUILD is green\r\n"
    "佐藤 >会議室はどこ？ ｂｕｉｌｄ の件\r\n"
    "jiro >らんち\r\n";

TEST_P(FindsAsYouType, AndShowsTheFirstMatchAndHowManyThereAre) {
  const Case& c = GetParam();
  const auto window = started_active(kMixedRoom);
  ui::FindBar& bar = find(*window, c.needle);
  EXPECT_EQ(bar.status(), c.status);
  EXPECT_EQ(window->Memo1->selected_text(), c.selected);
  if (!c.selected.isEmpty()) {
    EXPECT_EQ(bar.current_line(), c.line);
  } else {
    EXPECT_FALSE(bar.current_line());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Needles, FindsAsYouType,
    ::testing::Values(Case{"ascii_any_case_and_width", "build", "1 / 2", "BUILD", 1},
                      Case{"full_width_needle", QStringLiteral("ＢＵＩＬＤ"), "1 / 2", "BUILD", 1},
                      Case{"japanese", QStringLiteral("会議"), "1 / 2", QStringLiteral("会議"), 0},
                      Case{"japanese_further_on", QStringLiteral("会議室"), "1 / 1", QStringLiteral("会議室"), 2},
                      Case{"kana_as_it_stands", QStringLiteral("ランチ"), QStringLiteral("見つかりません"), "", 0},
                      Case{"nothing", "absent", QStringLiteral("見つかりません"), "", 0},
                      Case{"empty", "", "", "", 0}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

TEST_F(Find, NextGoesDownAndPreviousUpRoundPastTheEnds) {
  const auto window = started_active(
      "hana >Coffee?\r\n"
      "jiro >no\r\n"
      "hana >coffee, COFFEE\r\n"
      "taro >tea\r\n"
      "jiro >ｃｏｆｆｅｅ\r\n");
  ui::FindBar& bar = find(*window, "coffee");
  QWidget* field = bar.field();
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::size_t line;
    QString selected;
    QString status;
  } const steps[] = {
      {Qt::Key_Return, Qt::NoModifier, 2, "coffee", "2 / 4"},
      {Qt::Key_F3, Qt::NoModifier, 2, "COFFEE", "3 / 4"},
      {Qt::Key_Enter, Qt::KeypadModifier, 4, QStringLiteral("ｃｏｆｆｅｅ"), "4 / 4"},
      {Qt::Key_F3, Qt::NoModifier, 0, "Coffee", "1 / 4"},  // round to the first
      {Qt::Key_Return, Qt::ShiftModifier, 4, QStringLiteral("ｃｏｆｆｅｅ"), "4 / 4"},  // round to the last
      {Qt::Key_F3, Qt::ShiftModifier, 2, "COFFEE", "3 / 4"},
      {Qt::Key_F3, Qt::ShiftModifier, 2, "coffee", "2 / 4"},
  };
  EXPECT_EQ(bar.current_line(), 0u);
  EXPECT_EQ(bar.status(), "1 / 4");
  for (const Step& s : steps) {
    QTest::keyClick(field, s.key, s.modifiers);
    EXPECT_EQ(bar.current_line(), s.line) << s.status.toStdString();
    EXPECT_EQ(window->Memo1->selected_text(), s.selected) << s.status.toStdString();
    EXPECT_EQ(bar.status(), s.status);
  }
}

std::string hundred_thousand_lines() {
  std::string room;
  for (int i = 0; i < 100000; ++i) {
    room += i % 1000 == 999 ? "hana >the needle " + std::to_string(i) + "\r\n"
                            : "jiro >message " + std::to_string(i) + " of the day\r\n";
  }
  return room;
}

TEST_F(Find, GoesThroughAHundredThousandLines) {
  const auto window = started_active(hundred_thousand_lines());
  ui::FindBar& bar = find(*window, "NEEDLE");
  EXPECT_EQ(bar.status(), "1 / 100");
  EXPECT_EQ(bar.current_line(), 999u);
  // Round past the first to the last, which is scrolled into view.
  QTest::keyClick(bar.field(), Qt::Key_F3, Qt::ShiftModifier);
  EXPECT_EQ(bar.status(), "100 / 100");
  EXPECT_EQ(bar.current_line(), 99999u);
  EXPECT_LE(window->Memo1->top_line(), 99999u);
  EXPECT_GE(window->Memo1->bottom_line(), 99999u);
  EXPECT_EQ(window->Memo1->selected_text(), "needle");

  // A match in almost every line: the one shown first is the first at or below the top of the
  // view, not the newest.
  const std::size_t top = window->Memo1->top_line();
  ASSERT_NE(top % 1000, 999u);
  find(*window, "message");
  EXPECT_EQ(bar.match_count(), 99900u);
  EXPECT_EQ(bar.current_line(), top);
  window->Memo1->go_to_top();
  bar.field()->setText("message 1");
  ASSERT_TRUE(wait_until([&] { return !bar.searching(); }));
  EXPECT_EQ(bar.current_line(), 1u);
  EXPECT_EQ(bar.match_count(), 11100u);  // 1, 10-19, 100-199, 1000-1999, 10000-19999, less 11 needles
}

TEST_F(Find, KeepsTheNewestMatchingLinesUpToItsMostInARoomThatMatchesEverywhere) {
  // A room of bare one-letter lines, each a match: the search keeps the newest lines up to its
  // most and says there are more; going round stays among them.
  const std::size_t lines = ui::TranscriptSearch::kMostLinesFound + 20000;
  std::string room;
  for (std::size_t i = 0; i < lines; ++i) room += "a\r\n";
  const auto window = started_active(room);
  ui::FindBar& bar = find(*window, "a");
  EXPECT_EQ(bar.match_count(), ui::TranscriptSearch::kMostLinesFound);
  EXPECT_EQ(bar.status(), QStringLiteral("1 / %1+").arg(ui::TranscriptSearch::kMostLinesFound));
  QTest::keyClick(bar.field(), Qt::Key_F3, Qt::ShiftModifier);
  EXPECT_EQ(bar.current_line(), ui::TranscriptSearch::kMostLinesFound - 1);
  // A search that finds fewer says no more.
  find(*window, "b");
  EXPECT_EQ(bar.status(), QStringLiteral("見つかりません"));
}

TEST_F(Find, MatchesFollowTheLinesAsNewOnesCome) {
  const std::string room = "hana >coffee\r\nx >y\r\njiro >coffee?\r\n";
  const auto window = started_active(room);
  ui::FindBar& bar = find(*window, "coffee");
  bar.next();
  ASSERT_EQ(bar.status(), "2 / 2");
  ASSERT_EQ(bar.current_line(), 2u);

  write_bytes(chat(), "bob >more coffee\r\n" + room);
  tick(*window);
  EXPECT_EQ(bar.status(), "3 / 3") << "the new line's match counts, the one shown stays";
  EXPECT_EQ(bar.current_line(), 3u);
  EXPECT_EQ(window->Memo1->selected_text(), "coffee");
  bar.next();
  EXPECT_EQ(bar.current_line(), 0u) << "round to the new line on top";
  EXPECT_EQ(bar.status(), "1 / 3");

  // A post on top and, as every save adds one, an empty line below; and a line below that holds
  // a match.
  write_bytes(chat(), "ann >hi\r\nbob >more coffee\r\n" + room + "\r\nzed >coffee below\r\n");
  tick(*window);
  EXPECT_EQ(bar.status(), "1 / 4");
  EXPECT_EQ(bar.current_line(), 1u);
  bar.previous();
  EXPECT_EQ(bar.current_line(), 6u) << "round to the line below";
  EXPECT_EQ(window->Memo1->selected_text(), "coffee");
  EXPECT_EQ(bar.status(), "4 / 4");

  // Many lines below the old ones (the rest of a room whose first lines were shown while it was
  // read): searched again on the search's thread, and a match is shown again, the first at or
  // below the view's top.
  std::string below;
  for (int i = 0; i < 3000; ++i) below += i == 2500 ? "zed >coffee far below\r\n" : "x >y\r\n";
  write_bytes(chat(), "ann >hi\r\nbob >more coffee\r\n" + room + "\r\nzed >coffee below\r\n" + below);
  tick(*window);
  EXPECT_TRUE(bar.searching()) << "the lines below were searched on the window's thread";
  ASSERT_TRUE(wait_until([&] { return !bar.searching(); }));
  const std::vector<std::size_t> matching = {1, 2, 4, 6, 7 + 2500};
  const std::size_t top = window->Memo1->top_line();
  const auto first = std::find_if(matching.begin(), matching.end(), [&](std::size_t l) { return l >= top; });
  ASSERT_NE(first, matching.end());
  EXPECT_EQ(bar.current_line(), *first);
  const auto number = static_cast<int>(first - matching.begin()) + 1;
  EXPECT_EQ(bar.status(), QString("%1 / 5").arg(number));
  for (int i = 0; i < number; ++i) bar.previous();
  EXPECT_EQ(bar.current_line(), 7u + 2500u) << "round to the line far below";

  // Lines replaced (the room reset): the search starts again.
  write_bytes(chat(), "--Velodi2 ChatSystem--\r\n");
  tick(*window);
  ASSERT_TRUE(wait_until([&] { return !bar.searching(); }));
  EXPECT_EQ(bar.status(), QStringLiteral("見つかりません"));
}

}  // namespace
}  // namespace velodi::test
