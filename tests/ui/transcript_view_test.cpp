// The transcript view: whatever the old and new lines, the widget ends up showing exactly the
// new lines, and a reload keeps the view where the user put it unless they were at the top.
#include <QApplication>
#include <QScrollBar>
#include <QTextBlock>

#include "transcript_view.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

LineList lines_of(const std::vector<std::string>& items) {
  LineList list;
  for (const auto& i : items) list.add(i);
  return list;
}

std::vector<std::string> blocks_of(const ui::TranscriptView& view) {
  std::vector<std::string> out;
  if (view.document()->isEmpty() && view.lines().size() <= 1) {
    if (view.lines().size() == 1) out.emplace_back();
    return out;
  }
  for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next()) out.push_back(ui::from_widget(b.text()));
  return out;
}

struct Change {
  const char* name;
  std::vector<std::string> before;
  std::vector<std::string> after;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class TranscriptChange : public ::testing::TestWithParam<Change> {};

TEST_P(TranscriptChange, ShowsExactlyTheNewLines) {
  ui::TranscriptView view(nullptr);
  view.show_lines(lines_of(GetParam().before));
  ASSERT_EQ(blocks_of(view), GetParam().before);
  EXPECT_EQ(view.show_lines(lines_of(GetParam().after)), GetParam().before != GetParam().after);
  EXPECT_EQ(blocks_of(view), GetParam().after);
  EXPECT_EQ(view.lines().text(), lines_of(GetParam().after).text());
}

INSTANTIATE_TEST_SUITE_P(
    Edits, TranscriptChange,
    ::testing::Values(
        Change{"post_on_top_and_empty_line_below", {"A", "B", ""}, {"t >hi", "A", "B", "", ""}},
        Change{"several_posts_at_once", {"A", ""}, {"x >3", "y >2", "x >1", "A", "", "", "", ""}},
        Change{"first_post_on_a_banner", {"--Velodi2 ChatSystem--"}, {"t >hi", "--Velodi2 ChatSystem--", ""}},
        Change{"old_lines_appear_twice", {"B"}, {"t >x", "B", "B", "B"}},
        Change{"reset_to_the_banner", {"t >hi", "A", "", ""}, {"--Velodi2 ChatSystem--"}},
        Change{"middle_line_changed", {"A", "B", "C"}, {"A", "X", "Y", "C"}},
        Change{"lines_removed_at_the_end", {"A", "B", "C"}, {"A"}},
        Change{"lines_removed_at_the_start", {"A", "B", "C"}, {"C"}},
        Change{"lines_added_at_the_end_only", {"A"}, {"A", "B", "C"}},
        Change{"from_nothing", {}, {"A", "B"}},
        Change{"to_nothing", {"A", "B"}, {}},
        Change{"one_empty_line_to_a_line", {""}, {"A"}},
        Change{"unchanged", {"A", "B"}, {"A", "B"}},
        Change{"edited_by_hand_everywhere", {"A", "B", "C", "D"}, {"a", "B", "c", "D", "e"}}),
    [](const ::testing::TestParamInfo<Change>& row) { return std::string(row.param.name); });

TEST(TranscriptView, BytesThatAreNotUtf8AreKeptAndShownAsReplacementMarks) {
  ui::TranscriptView view(nullptr);
  view.show_lines(lines_of({"ok", "bad \xff\xfe"}));
  EXPECT_EQ(view.lines().text(), "ok\r\nbad \xff\xfe\r\n");
  EXPECT_EQ(view.document()->lastBlock().text(), QStringLiteral("bad \uFFFD\uFFFD"));
}

class TranscriptScroll : public ::testing::Test {
 protected:
  TranscriptScroll() : view_(nullptr) {
    view_.resize(300, 100);
    view_.show();
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i) many.push_back("line " + std::to_string(i));
    shown_ = many;
    view_.show_lines(lines_of(many));
    QApplication::processEvents();
  }
  void post(const std::string& entry) {
    shown_.insert(shown_.begin(), entry);
    shown_.emplace_back();
    view_.show_lines(lines_of(shown_));
    QApplication::processEvents();
  }
  ui::TranscriptView view_;
  std::vector<std::string> shown_;
};

TEST_F(TranscriptScroll, AtTheTopTheNewestLinesComeIntoView) {
  ASSERT_EQ(view_.verticalScrollBar()->value(), 0);
  post("t >new");
  EXPECT_EQ(view_.verticalScrollBar()->value(), 0);
  EXPECT_EQ(view_.cursorForPosition(QPoint(4, 4)).block().text(), QStringLiteral("t >new"));
}

TEST_F(TranscriptScroll, ScrolledDownTheViewStaysOnTheSameLines) {
  view_.verticalScrollBar()->setValue(50);
  QApplication::processEvents();
  const QString first_seen = view_.cursorForPosition(QPoint(4, 4)).block().text();
  ASSERT_EQ(first_seen, QStringLiteral("line 50"));
  post("t >one");
  post("t >two");
  EXPECT_EQ(view_.cursorForPosition(QPoint(4, 4)).block().text(), first_seen);
}

}  // namespace
}  // namespace velodi::test
