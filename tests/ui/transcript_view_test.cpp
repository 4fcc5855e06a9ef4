// The transcript view: it shows the lines as loaded, follows the lines the user was reading
// when new ones come, scrolls by rows of wrapped text, and selects and copies what it shows.
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QTest>

#include "transcript_view.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

LineList lines_of(const std::vector<std::string>& items) {
  LineList list;
  for (const auto& i : items) list.add(i);
  return list;
}

// A view wide enough that every short line takes one row.
class View : public ::testing::Test {
 protected:
  View() : view_(nullptr) {
    view_.resize(400, 120);
    view_.show();
  }
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < view_.lines().size(); ++i) out.push_back(ui::from_widget(view_.line_text(i)));
    return out;
  }
  ui::TranscriptView view_;
};

struct Change {
  const char* name;
  std::vector<std::string> before;
  std::size_t top_before;  // the line the user scrolled to
  std::vector<std::string> after;
  std::size_t top_after;   // where the view stands afterwards
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class ViewChange : public View, public ::testing::WithParamInterface<Change> {};

TEST_P(ViewChange, ShowsTheNewLinesAndFollowsTheLineInView) {
  const Change& c = GetParam();
  view_.show_lines(lines_of(c.before));
  view_.scroll_rows(static_cast<int>(c.top_before));
  ASSERT_EQ(view_.top_line(), c.top_before);
  EXPECT_EQ(view_.show_lines(lines_of(c.after)), c.before != c.after);
  EXPECT_EQ(shown(), c.after);
  EXPECT_EQ(view_.lines().text(), lines_of(c.after).text());
  EXPECT_EQ(view_.top_line(), c.top_after);
}

INSTANTIATE_TEST_SUITE_P(
    Reloads, ViewChange,
    ::testing::Values(
        Change{"post_at_the_top_of_the_view_shows_it", {"A", "B", ""}, 0, {"t >hi", "A", "B", "", ""}, 0},
        Change{"post_while_reading_further_down", {"A", "B", ""}, 1, {"t >hi", "A", "B", "", ""}, 2},
        Change{"several_posts_at_once", {"A", "B", ""}, 1, {"x >3", "y >2", "x >1", "A", "B", "", "", "", ""}, 4},
        Change{"old_lines_appear_twice", {"B", "C"}, 1, {"t >x", "B", "C", "B", "C"}, 2},
        Change{"reset_to_the_banner", {"t >hi", "A", "", ""}, 2, {"--Velodi2 ChatSystem--"}, 0},
        Change{"line_in_view_follows_a_change_above_it", {"A", "B", "C"}, 2, {"A", "X", "Y", "C"}, 3},
        Change{"line_in_view_replaced_goes_to_the_change", {"A", "B", "C", "D"}, 2, {"A", "X", "D"}, 1},
        Change{"line_in_view_before_a_change_stays", {"A", "B", "C"}, 1, {"A", "B", "Z"}, 1},
        Change{"lines_removed_at_the_start", {"A", "B", "C"}, 2, {"C"}, 0},
        Change{"from_nothing", {}, 0, {"A", "B"}, 0},
        Change{"to_nothing", {"A", "B"}, 1, {}, 0},
        Change{"one_empty_line_to_a_line", {""}, 0, {"A"}, 0},
        Change{"unchanged", {"A", "B"}, 1, {"A", "B"}, 1}),
    [](const ::testing::TestParamInfo<Change>& row) { return std::string(row.param.name); });

TEST_F(View, BytesThatAreNotUtf8AreKeptAndShownAsReplacementMarks) {
  view_.show_lines(lines_of({"ok", "bad \xff\xfe"}));
  EXPECT_EQ(view_.lines().text(), "ok\r\nbad \xff\xfe\r\n");
  EXPECT_EQ(view_.line_text(1), QStringLiteral("bad \uFFFD\uFFFD"));
}

TEST_F(View, MarkupIsShownAsPlainText) {
  view_.show_lines(lines_of({"<b>bold</b> &amp;"}));
  view_.select_all();
  EXPECT_EQ(view_.selected_text(), QStringLiteral("<b>bold</b> &amp;"));
}

TEST_F(View, LongLinesWrapAndScrollRowByRow) {
  view_.resize(120, 120);
  view_.show_lines(lines_of({std::string(200, 'w') + " " + std::string(200, 'v'), "next"}));
  view_.scroll_rows(1);
  EXPECT_EQ(view_.top_line(), 0u) << "the first line takes more than one row";
  view_.scroll_rows(100);
  EXPECT_EQ(view_.top_line(), 1u);
  view_.scroll_rows(-1);
  EXPECT_EQ(view_.top_line(), 0u);
  EXPECT_FALSE(view_.at_top());
  view_.scroll_rows(-100);
  EXPECT_TRUE(view_.at_top());
}

TEST_F(View, KeysAndWheelScroll) {
  view_.show_lines(lines_of({"a", "b", "c", "d"}));
  QTest::keyClick(&view_, Qt::Key_Down);
  EXPECT_EQ(view_.top_line(), 1u);
  QTest::keyClick(&view_, Qt::Key_End);
  EXPECT_EQ(view_.top_line(), 3u);
  QTest::keyClick(&view_, Qt::Key_Home);
  EXPECT_TRUE(view_.at_top());
  QWheelEvent down(QPointF(10, 10), view_.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&view_, &down);
  EXPECT_EQ(view_.top_line(), 3u);
}

TEST_F(View, MouseSelectsAndCtrlCCopies) {
  view_.show_lines(lines_of({"first line", "second line", "third"}));
  QApplication::processEvents();
  const int row = view_.fontMetrics().lineSpacing();
  const QPoint start(5, 5);                 // the start of the first line
  const QPoint end(395, 5 + row + row / 2); // the end of the second line
  QTest::mousePress(&view_, Qt::LeftButton, Qt::NoModifier, start);
  QMouseEvent move(QEvent::MouseMove, QPointF(end), view_.mapToGlobal(QPointF(end)), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&view_, &move);
  QTest::mouseRelease(&view_, Qt::LeftButton, Qt::NoModifier, end);
  EXPECT_EQ(view_.selected_text(), QStringLiteral("first line\nsecond line"));
  QTest::keyClick(&view_, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("first line\nsecond line"));
  QTest::keyClick(&view_, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(view_.selected_text(), QStringLiteral("first line\nsecond line\nthird"));
}

TEST_F(View, SelectionFollowsItsLinesWhenPostsArrive) {
  view_.show_lines(lines_of({"A", "B"}));
  view_.select_all();
  view_.show_lines(lines_of({"t >new", "A", "B", ""}));
  EXPECT_EQ(view_.selected_text(), QStringLiteral("A\nB"));
}

// Counts the pixels that differ from the view's background.
int ink(ui::TranscriptView& view) {
  const QImage image = view.grab().toImage();
  const QRgb background = image.pixel(image.width() / 2, image.height() - 6);
  int count = 0;
  for (int y = 4; y < image.height() - 4; ++y) {
    for (int x = 4; x < image.width() - 4; ++x) count += image.pixel(x, y) != background ? 1 : 0;
  }
  return count;
}

TEST_F(View, DrawsTheLinesInSight) {
  EXPECT_EQ(ink(view_), 0);
  view_.show_lines(lines_of({"こんにちは hello", "second"}));
  EXPECT_GT(ink(view_), 0);
}

}  // namespace
}  // namespace velodi::test
