// The transcript view: it shows the lines as loaded, follows the lines the user was reading
// when new ones come, scrolls by rows of wrapped text, and selects and copies what it shows.
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <functional>

#include "transcript_view.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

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
  std::size_t new_above;   // the count of the mark for new lines above
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class ViewChange : public View, public ::testing::WithParamInterface<Change> {};

TEST_P(ViewChange, ShowsTheNewLinesAndFollowsTheLineInView) {
  const Change& c = GetParam();
  view_.show_lines(lines_of(c.before));
  view_.scroll_rows(static_cast<int>(c.top_before));
  ASSERT_EQ(view_.top_line(), c.top_before);
  static_cast<void>(view_.grab());  // the lines in sight are laid out before the change
  EXPECT_EQ(view_.show_lines(lines_of(c.after)), c.before != c.after);
  EXPECT_EQ(shown(), c.after);
  EXPECT_EQ(view_.lines().text(), lines_of(c.after).text());
  EXPECT_EQ(view_.top_line(), c.top_after);
  EXPECT_EQ(view_.new_lines_above(), c.new_above);

  // It draws exactly as a view that had laid out nothing before the same change.
  ui::TranscriptView fresh(nullptr);
  fresh.resize(view_.size());
  fresh.show();
  fresh.show_lines(lines_of(c.before));
  fresh.scroll_rows(static_cast<int>(c.top_before));
  fresh.show_lines(lines_of(c.after));
  EXPECT_EQ(view_.grab().toImage(), fresh.grab().toImage());

  // The same change with where the old lines went worked out ahead, as the window's loads do
  // on the worker; and with a placement worked out for other lines, which must be ignored.
  for (const bool stale : {false, true}) {
    ui::TranscriptView ahead(nullptr);
    ahead.resize(view_.size());
    ahead.show();
    ahead.show_lines(lines_of(c.before));
    ahead.scroll_rows(static_cast<int>(c.top_before));
    ui::TranscriptView::Placement placed =
        place_lines(ahead.lines(), ahead.shown_serial(), lines_of(c.after));
    if (stale) placed = ui::TranscriptView::Placement{ahead.shown_serial() + 1, 2, true};
    ahead.show_lines(lines_of(c.after), nullptr, &placed);
    EXPECT_EQ(ahead.top_line(), c.top_after) << (stale ? "stale" : "ahead");
    EXPECT_EQ(ahead.new_lines_above(), c.new_above) << (stale ? "stale" : "ahead");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reloads, ViewChange,
    ::testing::Values(
        Change{"post_at_the_top_of_the_view_shows_it", {"A", "B", ""}, 0, {"t >hi", "A", "B", "", ""}, 0, 0},
        Change{"post_while_reading_further_down", {"A", "B", ""}, 1, {"t >hi", "A", "B", "", ""}, 2, 1},
        Change{"several_posts_at_once", {"A", "B", ""}, 1, {"x >3", "y >2", "x >1", "A", "B", "", "", "", ""}, 4, 3},
        Change{"old_lines_appear_twice", {"B", "C"}, 1, {"t >x", "B", "C", "B", "C"}, 2, 1},
        Change{"reset_to_the_banner", {"t >hi", "A", "B", ""}, 2, {"--Velodi2 ChatSystem--"}, 0, 0},
        Change{"line_in_view_follows_a_change_above_it", {"A", "B", "C"}, 2, {"A", "X", "Y", "C"}, 3, 1},
        Change{"line_in_view_replaced_goes_to_the_change", {"A", "B", "C", "D"}, 2, {"A", "X", "D"}, 1, 0},
        Change{"line_in_view_before_a_change_stays", {"A", "B", "C"}, 1, {"A", "B", "Z"}, 1, 0},
        Change{"lines_removed_at_the_start", {"A", "B", "C"}, 2, {"C"}, 0, 0},
        Change{"from_nothing", {}, 0, {"A", "B"}, 0, 0},
        Change{"to_nothing", {"A", "B"}, 1, {}, 0, 0},
        Change{"one_empty_line_to_a_line", {""}, 0, {"A"}, 0, 0},
        Change{"unchanged", {"A", "B"}, 1, {"A", "B"}, 1, 0}),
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
  view_.show_lines(numbered(30));
  QTest::keyClick(&view_, Qt::Key_Down);
  EXPECT_EQ(view_.top_line(), 1u);
  QTest::keyClick(&view_, Qt::Key_End);
  EXPECT_EQ(view_.bottom_line(), 29u);
  EXPECT_GT(view_.top_line(), 1u);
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

// Counts the pixels drawn in the highlight colour in the top rows of the view, where the mark
// for new lines stands.
int highlight_at_the_top(ui::TranscriptView& view) {
  const QImage image = view.grab().toImage();
  const QRgb highlight = view.palette().color(QPalette::Highlight).rgb();
  int count = 0;
  for (int y = 0; y < view.fontMetrics().height() + 8; ++y) {
    for (int x = 0; x < image.width(); ++x) count += image.pixel(x, y) == highlight ? 1 : 0;
  }
  return count;
}

struct Clearing {
  const char* name;
  std::function<void(ui::TranscriptView&)> act;
};

void PrintTo(const Clearing& c, std::ostream* os) { *os << c.name; }

class NewLinesMark : public View, public ::testing::WithParamInterface<Clearing> {};

TEST_P(NewLinesMark, CountsLinesThatCameAboveUntilTheViewIsBackAtTheTop) {
  LineList lines = numbered(40);
  view_.show_lines(lines);
  view_.scroll_rows(5);
  EXPECT_EQ(highlight_at_the_top(view_), 0);

  lines = posted(lines, "hana >one");
  view_.show_lines(lines);
  lines = posted(lines, "hana >two");
  view_.show_lines(lines);
  EXPECT_EQ(view_.new_lines_above(), 2u);
  EXPECT_EQ(ui::from_widget(view_.line_text(view_.top_line())), "line 5") << "the view stays on what was read";
  EXPECT_GT(highlight_at_the_top(view_), 0) << "the mark is drawn";

  GetParam().act(view_);
  EXPECT_TRUE(view_.at_top());
  EXPECT_EQ(view_.new_lines_above(), 0u);
  EXPECT_EQ(highlight_at_the_top(view_), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Clearings, NewLinesMark,
    ::testing::Values(Clearing{"home", [](ui::TranscriptView& v) { QTest::keyClick(&v, Qt::Key_Home); }},
                      Clearing{"ctrl_home",
                               [](ui::TranscriptView& v) { QTest::keyClick(&v, Qt::Key_Home, Qt::ControlModifier); }},
                      Clearing{"click_on_the_mark",
                               [](ui::TranscriptView& v) {
                                 QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(v.width() / 2, 8));
                               }},
                      Clearing{"scrolling_up_to_the_top", [](ui::TranscriptView& v) { v.scroll_rows(-100); }}),
    [](const ::testing::TestParamInfo<Clearing>& row) { return std::string(row.param.name); });

TEST_F(View, ThePostsOfOneCopyWhileAtTheTopShowNoMark) {
  LineList lines = numbered(40);
  view_.show_lines(lines);
  view_.show_lines(posted(lines, "hana >hi"));
  EXPECT_TRUE(view_.at_top());
  EXPECT_EQ(view_.new_lines_above(), 0u);
}

struct Ending {
  const char* name;
  std::size_t text_lines;
  std::size_t blank_lines;
  bool fits;  // all the text fits in the view
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class EndKey : public View, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndKey, ShowsTheLastLinesThatHoldText) {
  const Ending& e = GetParam();
  view_.show_lines(numbered(e.text_lines, e.blank_lines));
  for (const auto modifiers : {Qt::NoModifier, Qt::ControlModifier}) {
    QTest::keyClick(&view_, Qt::Key_Home);
    QTest::keyClick(&view_, Qt::Key_End, modifiers);
    if (e.fits) {
      EXPECT_TRUE(view_.at_top()) << modifiers;
    } else {
      EXPECT_EQ(view_.bottom_line(), e.text_lines - 1) << modifiers;
      EXPECT_GT(view_.top_line(), 0u) << modifiers;
    }
  }
  // Scrolling further never leaves the view empty: the last text line stays at the top.
  view_.scroll_rows(100000);
  EXPECT_EQ(view_.top_line(), e.text_lines - 1);
  EXPECT_EQ(view_.lines().text(), numbered(e.text_lines, e.blank_lines).text()) << "the blank lines are kept";
}

INSTANTIATE_TEST_SUITE_P(Tails, EndKey,
                         ::testing::Values(Ending{"long_blank_tail", 30, 500, false},
                                           Ending{"no_blank_tail", 30, 0, false},
                                           Ending{"short_text_long_tail", 3, 500, true}),
                         [](const ::testing::TestParamInfo<Ending>& row) { return std::string(row.param.name); });

TEST_F(View, ARoomOfEmptyLinesIsScrolledWithoutIndexingThem) {
  // As a room that `yes ""` filled: two lines with text, then a great many empty ones.
  std::string bytes = "taro >hi\r\nhana >yo\r\n";
  for (int i = 0; i < 200000; ++i) bytes += "\r\n";
  std::string posted = "jiro >new\r\n" + bytes;
  std::string posted_again = "hana >again\r\n" + posted;
  view_.show_lines(LineList::from_bytes(std::move(bytes)));
  view_.scroll_rows(5);
  EXPECT_EQ(view_.top_line(), 1u) << "scrolling stops with the last line with text at the top";
  QTest::keyClick(&view_, Qt::Key_End);
  EXPECT_TRUE(view_.at_top()) << "both lines fit";
  QTest::mouseDClick(&view_, Qt::LeftButton, Qt::NoModifier, QPoint(20, 8));
  QTest::mouseClick(&view_, Qt::LeftButton, Qt::NoModifier, QPoint(20, 8));
  EXPECT_EQ(view_.selected_text(), QStringLiteral("taro >hi"));
  // A post comes; the view follows it and scrolls again.
  LineList replaced;
  view_.show_lines(LineList::from_bytes(std::move(posted)), &replaced);
  EXPECT_LT(replaced.release().index.size(), 100000u) << "the empty lines were indexed";
  view_.scroll_rows(5);
  EXPECT_EQ(view_.top_line(), 2u);
  view_.show_lines(LineList::from_bytes(std::move(posted_again)), &replaced);
  EXPECT_LT(replaced.release().index.size(), 100000u) << "the empty lines were indexed after the post";
}

TEST_F(View, EndShowsAWrappedLastLineToItsLastRow) {
  view_.resize(120, 120);
  LineList lines = numbered(10);
  lines.add(std::string(300, 'w') + " end");
  lines.add("");
  lines.add("");
  view_.show_lines(lines);
  QTest::keyClick(&view_, Qt::Key_End);
  EXPECT_EQ(view_.bottom_line(), 10u);
  EXPECT_EQ(view_.top_line(), 10u) << "the wrapped line alone fills the view";
  view_.scroll_rows(-1);
  EXPECT_EQ(view_.top_line(), 10u);
}

// Where the middle of character `at` of the only line stands in the view.
QPoint middle_of_character(const ui::TranscriptView& view, const QString& line, int at) {
  const QFontMetricsF metrics(view.font());
  const qreal x = metrics.horizontalAdvance(line.left(at)) + metrics.horizontalAdvance(line.mid(at, 1)) / 2;
  return QPoint(view.contentsRect().left() + 3 + static_cast<int>(x), view.contentsRect().top() + 3 + 5);
}

struct Word {
  const char* name;
  const char* line;
  int click_at;      // the character double-clicked
  const char* word;  // what it selects
};

void PrintTo(const Word& w, std::ostream* os) { *os << w.name; }

class DoubleClick : public View, public ::testing::WithParamInterface<Word> {};

TEST_P(DoubleClick, SelectsTheWordAndATripleClickTheLine) {
  const Word& w = GetParam();
  view_.show_lines(lines_of({w.line, "next line"}));
  const QString line = QString::fromUtf8(w.line);
  const QPoint at = middle_of_character(view_, line, w.click_at);
  QTest::mouseDClick(&view_, Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(view_.selected_text(), QString::fromUtf8(w.word));
  QTest::mousePress(&view_, Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseRelease(&view_, Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(view_.selected_text(), line);
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard->supportsSelection()) {
    EXPECT_EQ(clipboard->text(QClipboard::Selection), line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, DoubleClick,
    ::testing::Values(Word{"latin_word", "taro >hello, world", 8, "hello"},
                      Word{"punctuation_alone", "taro >hello, world", 11, ","},
                      Word{"katakana_between_hiragana", "今日はテストです", 4, "テスト"},
                      Word{"katakana_word_without_spaces", "カタカナとひらがな", 1, "カタカナ"},
                      Word{"a_kanji", "今日はテストです", 1, "日"}),
    [](const ::testing::TestParamInfo<Word>& row) { return std::string(row.param.name); });

// Holds the left button down and moves to `to`, then waits until `done` holds or a few seconds
// have passed, and lets go.
void drag_and_wait(ui::TranscriptView& view, QPoint from, QPoint to, const std::function<bool()>& done) {
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, from);
  QMouseEvent move(QEvent::MouseMove, QPointF(to), view.mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&view, &move);
  for (int i = 0; i < 100 && !done(); ++i) QTest::qWait(30);
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, to);
}

TEST_F(View, DraggingPastTheEdgesScrollsAndGrowsTheSelection) {
  view_.show_lines(numbered(60));
  drag_and_wait(view_, QPoint(5, 5), QPoint(50, view_.height() + 30), [&] { return view_.top_line() >= 20; });
  ASSERT_GE(view_.top_line(), 20u) << "dragging below the bottom edge scrolls down";
  const QString down = view_.selected_text();
  EXPECT_TRUE(down.startsWith(QStringLiteral("line 0\nline 1\n"))) << down.toStdString();
  EXPECT_TRUE(down.contains(QStringLiteral("\nline 20"))) << down.toStdString();

  view_.scroll_rows(10);
  const std::size_t top = view_.top_line();
  drag_and_wait(view_, QPoint(50, 40), QPoint(2, -30), [&] { return view_.top_line() + 10 <= top; });
  ASSERT_LE(view_.top_line() + 10, top) << "dragging above the top edge scrolls up";
  const QString up = view_.selected_text();
  EXPECT_TRUE(up.contains(ui::to_widget("\nline " + std::to_string(top) + "\n"))) << up.toStdString();
  EXPECT_TRUE(up.startsWith(view_.line_text(view_.top_line()))) << up.toStdString();
}

// Opens the view's right-click menu and, while it is open, triggers its command named `command`.
// Answers the texts and shortcuts the menu showed.
std::vector<std::pair<QString, QKeySequence>> choose_from_menu(ui::TranscriptView& view, const QString& command) {
  std::vector<std::pair<QString, QKeySequence>> shown_commands;
  QTimer::singleShot(0, &view, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) {
      shown_commands.emplace_back(action->text(), action->shortcut());
      if (action->text() == command && action->isEnabled()) action->trigger();
    }
    menu->close();
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 20), view.mapToGlobal(QPoint(20, 20)));
  QApplication::sendEvent(&view, &event);
  return shown_commands;
}

TEST_F(View, RightClickMenuCopiesAndSelectsAll) {
  view_.show_lines(lines_of({"first line", "second"}));
  QGuiApplication::clipboard()->clear();
  QTest::mouseDClick(&view_, Qt::LeftButton, Qt::NoModifier, middle_of_character(view_, "first line", 1));
  ASSERT_EQ(view_.selected_text(), QStringLiteral("first"));

  const auto commands = choose_from_menu(view_, QStringLiteral("Copy"));
  EXPECT_EQ(commands, (std::vector<std::pair<QString, QKeySequence>>{
                          {QStringLiteral("Copy"), QKeySequence(QKeySequence::Copy)},
                          {QStringLiteral("Select All"), QKeySequence(QKeySequence::SelectAll)}}));
  EXPECT_TRUE(view_.copy_action()->isShortcutVisibleInContextMenu());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("first"));

  choose_from_menu(view_, QStringLiteral("Select All"));
  EXPECT_EQ(view_.selected_text(), QStringLiteral("first line\nsecond"));
}

TEST_F(View, ShowsAFocusFrameWhileItHasTheFocus) {
  view_.show_lines(lines_of({"text"}));
  view_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view_));
  view_.setFocus();
  ASSERT_TRUE(view_.hasFocus());
  const QImage focused = view_.grab().toImage();
  view_.clearFocus();
  ASSERT_FALSE(view_.hasFocus());
  const QImage unfocused = view_.grab().toImage();
  EXPECT_NE(focused, unfocused);
}

struct LongLine {
  const char* name;
  std::string lead;   // the line's first bytes
  std::string piece;  // repeated after them to make a line of 10 MiB
  TextEncoding room = TextEncoding::utf8;  // the room's encoding, as the window tells the view
  // The encoding the whole line is to be shown and copied in; nothing: the line's own.
  std::optional<TextEncoding> shown_in = std::nullopt;
};

void PrintTo(const LongLine& l, std::ostream* os) { *os << l.name; }

// 4,200 bytes of half-width katakana pairs that read as UTF-8 too.
std::string ambiguous_start() {
  std::string bytes;
  for (int i = 0; i < 2100; ++i) bytes += "\xcf\xb2";
  return bytes;
}
const std::string kAmbiguousStart = ambiguous_start();

class TenMebibyteLine : public View, public ::testing::WithParamInterface<LongLine> {};

TEST_P(TenMebibyteLine, IsShownCutAndCopiedWhole) {
  std::string line = GetParam().lead;
  line.reserve(10u << 20);
  while (line.size() + GetParam().piece.size() <= (10u << 20)) line += GetParam().piece;
  LineList lines;
  lines.add("before");
  lines.add(line);
  lines.add("after");
  const std::string bytes(lines.text());
  view_.set_room_encoding(GetParam().room);
  view_.show_lines(lines);

  // The start of the line is shown, and a mark that says the rest is left out; the part shown
  // is decoded as the copy is.
  ASSERT_TRUE(view_.is_cut(1));
  const QString whole = GetParam().shown_in ? ui::to_widget_as(line, *GetParam().shown_in) : ui::to_widget(line);
  const QString mark = QStringLiteral("…〔以下省略：全 %1 バイトの行〕").arg(line.size());
  const QString laid_out = view_.laid_out_text(1);
  ASSERT_TRUE(laid_out.endsWith(mark));
  const qsizetype shown_part = laid_out.size() - mark.size();
  EXPECT_GT(shown_part, 1000);
  EXPECT_LE(shown_part, 4096);
  EXPECT_TRUE(laid_out.left(shown_part) == whole.left(shown_part));
  EXPECT_GT(ink(view_), 0);

  // Select all and copy give the whole line, as do a triple click on it.
  view_.select_all();
  view_.copy();
  const QString all = QStringLiteral("before\n") + whole + QStringLiteral("\nafter");
  EXPECT_TRUE(view_.selected_text() == all);
  EXPECT_TRUE(QGuiApplication::clipboard()->text() == all);
  view_.scroll_rows(1);  // the long line at the top
  const QPoint on_it(20, 10);
  QTest::mouseDClick(&view_, Qt::LeftButton, Qt::NoModifier, on_it);
  QTest::mouseClick(&view_, Qt::LeftButton, Qt::NoModifier, on_it);
  EXPECT_TRUE(view_.selected_text() == whole);
  EXPECT_TRUE(view_.lines().text() == bytes) << "the bytes are kept as loaded";
}

INSTANTIATE_TEST_SUITE_P(Lines, TenMebibyteLine,
                         ::testing::Values(LongLine{"ascii_without_spaces", "", "x"},
                                           LongLine{"ascii_with_spaces", "", "word "},
                                           LongLine{"japanese", "", "日本語のテキスト"},
                                           // 日本語 in code page 932, shifted by one byte so that
                                           // a cut at a round number of bytes splits a character
                                           LongLine{"japanese_in_code_page_932", "x", "\x93\xfa\x96\x7b\x8c\xea"},
                                           // ﾏｲ from Windows, which also reads as UTF-8, past
                                           // the cut, then あ in code page 932 only: the part
                                           // shown is read in the room's encoding, and so is
                                           // the copy
                                           LongLine{"both_read_the_shown_part_in_a_cp932_room", kAmbiguousStart,
                                                    "\x82\xa0", TextEncoding::cp932, TextEncoding::cp932},
                                           LongLine{"both_read_the_shown_part_in_a_utf8_room", kAmbiguousStart,
                                                    "\x82\xa0", TextEncoding::utf8, TextEncoding::utf8}),
                         [](const ::testing::TestParamInfo<LongLine>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace velodi::test
