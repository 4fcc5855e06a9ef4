// The transcript as a screen reader reads it: the text as shown, characters, words, sentences
// and lines at offsets, the selection and the caret, where characters stand, the mark for new
// lines as a button, and the events that keep a reader's copy of the text up to date.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QTest>
#include <QTextBoundaryFinder>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "accessibility.h"
#include "reader_events.h"
#include "transcript_view.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

// The text a reader should read: the lines as shown, joined by "\n".
QString joined(const std::vector<std::string>& lines) {
  // Breaks stand only between lines, so "A", "B" and an empty line give "A\nB\n". No lines at all
  // give the same empty text as a single empty line.
  QStringList shown;
  for (const auto& line : lines) shown << ui::TranscriptView::shown_text_of(line);
  return shown.join(QLatin1Char('\n'));
}

// The characters, words and sentences of a text held whole, by the rules of Qt's own text
// interfaces, found the plain way: an item runs between two of the finder's starts or ends of
// items (the "edges"), the text's start and end standing in where there is none.
struct Item {
  QString text;
  // Offsets count UTF-16 units, as Qt's text interface does, and end is the first one past the
  // item.
  int start;
  int end;
  bool operator==(const Item& o) const { return text == o.text && start == o.start && end == o.end; }
};

// Lets GoogleTest print an item as its text and half-open range when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Item& item) {
  return os << '"' << item.text.toStdString() << "\" [" << item.start << ", " << item.end << ")";
}

// Works out the expected answer from the whole text at once, so the transcript's own answers can
// be checked against it. A negative side asks for the item before the offset, 0 for the one at it,
// a positive side for the one after it.
Item whole_text_item(const QString& text, int offset, QAccessible::TextBoundaryType type, int side) {
  const int length = static_cast<int>(text.size());
  // Characters are graphemes, so an emoji of two units is one item. Whatever is neither a
  // character nor a word type is treated as a sentence, so line types must not be passed in here.
  const auto finder_type = type == QAccessible::CharBoundary   ? QTextBoundaryFinder::Grapheme
                           : type == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                               : QTextBoundaryFinder::Sentence;
  QTextBoundaryFinder finder(finder_type, text);
  std::vector<int> edges;
  for (int p = 0; p <= length; ++p) {
    finder.setPosition(p);
    // A boundary that neither starts nor ends an item, such as a mere chance to break a line, is
    // left out. For "taro >hello, world." the word edges are 0, 4, 6, 11, 13 and 18, and the
    // stretches between words, such as " >", become items of their own.
    if (finder.boundaryReasons() & (QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem)) {
      edges.push_back(p);
    }
  }
  // The edges are in ascending order, so the last one that passes is the nearest. Without one the
  // answer is the text's start, also for a p of -1.
  const auto last_at_or_before = [&](int p) {
    int found = 0;
    for (const int e : edges) found = e <= p ? e : found;
    return found;
  };
  // Strictly after p, so an edge at p itself is passed over. Without a later edge the answer is
  // the text's end.
  const auto first_after = [&](int p) {
    for (const int e : edges) {
      if (e > p) return e;
    }
    return length;
  };
  int start = 0;
  int end = 0;
  if (side < 0) {
    // The item before ends at the edge at or before the offset. For offset 7, inside "hello" at
    // [6, 11), the end is 6 and the start is the last edge up to 5, which is 4: the item is " >".
    end = last_at_or_before(offset);
    start = last_at_or_before(end - 1);
    if (end == 0) start = 0;
  } else if (side == 0) {
    // The end of the text is a valid offset but has no item at it, so the answer is empty and
    // stands there.
    if (offset == length) return Item{QString(), offset, offset};
    start = last_at_or_before(offset);
    end = first_after(start);
  } else {
    // The item after starts at the next edge: for offset 7 that is 11, and the item is ", " at
    // [11, 13). When no item follows, start and end both become the text's length.
    start = first_after(offset);
    end = first_after(start);
  }
  return Item{text.mid(start, end - start), start, end};
}

// Shows a transcript in a small window and reads it only through Qt's accessibility interfaces, as
// a screen reader does. The tests change the view directly and check what the interfaces say about
// it.
class Reader : public ::testing::Test {
 protected:
  Reader() : view_(nullptr) {
    // The transcript's interface can be had only after this, so it comes before the first query.
    ui::install_accessibility();
    // The height leaves room for only a few rows. The tests with 40 lines rely on it to scroll and
    // to have lines out of sight.
    view_.resize(400, 120);
    view_.show();
  }
  // Qt keeps the interface in its own cache and owns it, so the tests ask for it again each time
  // and must not delete it.
  QAccessibleInterface* transcript() { return QAccessible::queryAccessibleInterface(&view_); }
  QAccessibleTextInterface* text() { return transcript()->textInterface(); }
  QString whole_text() { return text()->text(0, text()->characterCount()); }

  ui::TranscriptView view_;
};

// The mix is chosen for its boundaries: several sentences in one line, Japanese text, an emoji of
// two units, an empty line and a line of blanks only.
const std::vector<std::string> kConversation = {
    "taro >hello, world. How are you? Fine.",
    "hana >こんにちは、元気です。😀 テストです",
    "",
    "  ",
    "jiro >bye",
};

TEST_F(Reader, ReadsTheLinesAsShownJoinedByLineBreaks) {
  view_.show_lines(lines_of(kConversation));
  // The calls below go through this pointer, so the test has to stop here if it is null.
  ASSERT_NE(text(), nullptr) << "the transcript has a text interface";
  EXPECT_EQ(transcript()->role(), QAccessible::EditableText);
  EXPECT_TRUE(transcript()->state().readOnly);
  EXPECT_TRUE(transcript()->state().multiLine);
  EXPECT_FALSE(transcript()->state().editable);

  const QString whole = joined(kConversation);
  EXPECT_EQ(text()->characterCount(), whole.size());
  // An end of -1 stands for the end of the text.
  EXPECT_EQ(text()->text(0, -1), whole);
  const int size = static_cast<int>(whole.size());
  // Besides ordinary ranges these are the edges: {38, 39} is just the break after the 38
  // characters of the first line, others begin before the text or run past its end, {9, 2} is
  // reversed and {40, 40} is empty.
  const std::vector<std::pair<int, int>> ranges = {{0, 5},  {3, 60},         {38, 39},  {size - 3, size + 10},
                                                   {-5, 4}, {size, size + 1}, {9, 2},   {40, 40}};
  for (const auto& [from, to] : ranges) {
    const int start = std::max(from, 0);
    // The range is expected to be cut to the text: {-5, 4} gives the first four characters, and a
    // reversed range gives nothing instead of being turned round.
    EXPECT_EQ(text()->text(from, to), whole.mid(start, std::max(0, std::min(to, size) - start))) << from << ".." << to;
  }
}

TEST_F(Reader, CharactersWordsAndSentencesAreFoundAsInTheWholeText) {
  view_.show_lines(lines_of(kConversation));
  const QString whole = joined(kConversation);
  for (const auto type : {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::SentenceBoundary}) {
    // The offset after the last character is included, since a caret can stand there, and so are
    // the offsets between the two units of the emoji.
    for (int offset = 0; offset <= whole.size(); ++offset) {
      const std::string where = "type " + std::to_string(type) + " offset " + std::to_string(offset);
      Item ours{QString(), 0, 0};
      // The call fills in start and end of the same item, so the text and its range are compared
      // together.
      ours.text = text()->textAtOffset(offset, type, &ours.start, &ours.end);
      EXPECT_EQ(ours, whole_text_item(whole, offset, type, 0)) << "at, " << where;
      ours.text = text()->textBeforeOffset(offset, type, &ours.start, &ours.end);
      EXPECT_EQ(ours, whole_text_item(whole, offset, type, -1)) << "before, " << where;
      ours.text = text()->textAfterOffset(offset, type, &ours.start, &ours.end);
      EXPECT_EQ(ours, whole_text_item(whole, offset, type, 1)) << "after, " << where;
    }
  }
}

struct Heard {
  int offset;
  QAccessible::TextBoundaryType type;
  int side;  // -1 before, 0 at, 1 after
  Item item;
};

// What a reader hears, moving through "taro >hello, world.", "" and "hana >bye now 😀".
TEST_F(Reader, AReaderHearsCharactersAndWordsAcrossLines) {
  // The offsets in the table follow from these lengths: the first line has 19 characters and its
  // break at 19, the empty line is only its break at 20, and the third line starts at 21. The
  // emoji takes 35 and 36, so the text ends at 37.
  view_.show_lines(lines_of({"taro >hello, world.", "", "hana >bye now 😀"}));
  const auto word = QAccessible::WordBoundary;
  const auto character = QAccessible::CharBoundary;
  const std::vector<Heard> heard = {
      {7, word, 0, {"hello", 6, 11}},
      {12, word, 0, {", ", 11, 13}},
      {7, word, -1, {" >", 4, 6}},
      {7, word, 1, {", ", 11, 13}},
      {16, word, 1, {".\n\n", 18, 21}},   // past the empty line
      {21, word, -1, {".\n\n", 18, 21}},
      {32, word, 0, {"now", 31, 34}},
      {0, word, -1, {"", 0, 0}},
      {19, character, 0, {"\n", 19, 20}},
      {21, character, -1, {"\n", 20, 21}},
      {18, character, 1, {"\n", 19, 20}},
      {35, character, 0, {"😀", 35, 37}},
      {37, character, 0, {"", 37, 37}},
      {35, character, 1, {"", 37, 37}},
  };
  // Each row goes to one of three methods by its side, and the text and both offsets must match.
  for (const Heard& h : heard) {
    Item ours{QString(), 0, 0};
    if (h.side < 0) ours.text = text()->textBeforeOffset(h.offset, h.type, &ours.start, &ours.end);
    if (h.side == 0) ours.text = text()->textAtOffset(h.offset, h.type, &ours.start, &ours.end);
    if (h.side > 0) ours.text = text()->textAfterOffset(h.offset, h.type, &ours.start, &ours.end);
    EXPECT_EQ(ours, h.item) << "offset " << h.offset << " type " << h.type << " side " << h.side;
  }
}

TEST_F(Reader, ALineIsALineOfTheChatFileWithItsLineBreak) {
  view_.show_lines(lines_of(kConversation));
  const QString whole = joined(kConversation);
  const QStringList lines = whole.split(QLatin1Char('\n'));
  // Where each line starts, and what a reader gets for it.
  QList<int> starts;
  for (int start = 0, i = 0; i < lines.size(); start += static_cast<int>(lines[i].size()) + 1, ++i) starts.push_back(start);
  // The last line has no break after it, so it is read without one.
  const auto line_with_break = [&](int i) { return lines[i] + (i + 1 < lines.size() ? QStringLiteral("\n") : QString()); };
  for (int offset = 0; offset <= whole.size(); ++offset) {
    // The number of breaks before an offset is its line. An offset on a break still belongs to the
    // line that the break ends.
    const int line = static_cast<int>(whole.left(offset).count(QLatin1Char('\n')));
    int start = 0, end = 0;
    // A line and a paragraph are the same thing here. Rows made by wrapping do not count, or the
    // answers would change with the width of the window.
    for (const auto type : {QAccessible::LineBoundary, QAccessible::ParagraphBoundary}) {
      EXPECT_EQ(text()->textAtOffset(offset, type, &start, &end), line_with_break(line)) << offset;
      EXPECT_EQ(std::pair(start, end), std::pair(starts[line], starts[line] + static_cast<int>(line_with_break(line).size())));
      if (line > 0) {
        EXPECT_EQ(text()->textBeforeOffset(offset, type, &start, &end), line_with_break(line - 1)) << offset;
        EXPECT_EQ(start, starts[line - 1]);
      } else {
        // Before the first line there is nothing to read, and the answer is empty instead of the
        // first line again.
        EXPECT_EQ(text()->textBeforeOffset(offset, type, &start, &end), QString()) << offset;
      }
      if (line + 1 < lines.size()) {
        EXPECT_EQ(text()->textAfterOffset(offset, type, &start, &end), line_with_break(line + 1)) << offset;
        EXPECT_EQ(start, starts[line + 1]);
      } else {
        EXPECT_EQ(text()->textAfterOffset(offset, type, &start, &end), QString()) << offset;
        // After the last line the empty answer stands at the end of the text.
        EXPECT_EQ(std::pair(start, end), std::pair(static_cast<int>(whole.size()), static_cast<int>(whole.size())));
      }
    }
  }
  int start = 0, end = 0;
  EXPECT_EQ(text()->textAtOffset(-1, QAccessible::LineBoundary, &start, &end), lines.last()) << "-1 is the end";
  // The text's size is still a valid offset, on the last line. One more is not, and both offsets
  // are then set to -1.
  EXPECT_EQ(text()->textAtOffset(static_cast<int>(whole.size()) + 1, QAccessible::LineBoundary, &start, &end), QString());
  EXPECT_EQ(std::pair(start, end), std::pair(-1, -1)) << "past the end";
  // Without a boundary type the whole text is the item, whatever the offset.
  EXPECT_EQ(text()->textAtOffset(3, QAccessible::NoBoundary, &start, &end), whole);
}

// Each line's length is counted from its bytes where they are UTF-8, and decoded otherwise:
// either way it is the length of the line as shown.
TEST_F(Reader, EachLineCountsAsManyCharactersAsItShows) {
  // The rows cover each way to a length: empty, ASCII, UTF-8 with and without a byte order mark,
  // characters of two units, code page 932, broken bytes, and long lines in each of these
  // encodings.
  const std::vector<std::string> lines = {
      "",
      "ascii only",
      "日本語 and ascii",
      "\xEF\xBB\xBF" "after a byte order mark",
      "emoji 😀 and 𠮷",
      "\x93\xfa\x96\x7b\x8c\xea",  // 日本語 in code page 932
      "bad \xff\xfe bytes",
      std::string(5000, 'x'),
      std::string(2, 'x') + [] {
        std::string japanese;
        while (japanese.size() < 6000) japanese += "日本語";
        // Whole characters are added until the size is reached, so the line itself ends on a
        // complete one. The two letters in front move the three-byte characters off the multiples
        // of three.
        return japanese;
      }(),
      [] {
        // The single letter in front puts each two-byte character on an odd offset, so an even
        // number of bytes ends in the middle of one.
        std::string cp932 = "x";
        while (cp932.size() < 6000) cp932 += "\x93\xfa\x96\x7b\x8c\xea";
        return cp932;
      }(),
      std::string(5000, '\xff'),
  };
  view_.show_lines(lines_of(lines));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The length counted without building the text, the text as shown and the text as laid out
    // must agree. If a length is off by one, each offset after that line is off too.
    EXPECT_EQ(view_.shown_length(i), view_.shown_text(i).size()) << "line " << i;
    EXPECT_EQ(view_.shown_text(i), view_.laid_out_text(i)) << "line " << i;
  }
  // The total must also hold across lines, with one break between each two.
  EXPECT_EQ(text()->characterCount(), joined(lines).size());

  // Lines of random bytes, most of them high ones, which make every kind of sequence, well-formed
  // or not, cut short at the end or not.
  std::mt19937 random(18);
  // The generator has a fixed seed, so each run makes the same lines and a failing line number can
  // be found again.
  std::vector<std::string> noise;
  for (int n = 0; n < 3000; ++n) {
    // Lengths run from 0 to 11, so empty lines and sequences cut off after their first byte turn
    // up as well.
    std::string line(static_cast<std::size_t>(random() % 12), ' ');
    for (char& c : line) {
      const auto r = random();
      // One byte in four is printable ASCII, from 0x20 to 0x7E, and the others are 0x80 to 0xFF.
      // The shift takes the value from other bits than the two that made the choice.
      c = static_cast<char>(r % 4 == 0 ? 0x20 + r % 0x5F : 0x80 + (r >> 2) % 0x80);
    }
    // Every third line begins with a well-formed UTF-8 character, so that broken bytes also follow
    // a good start.
    if (n % 3 == 0) line = "\xE3\x81\x82" + line;  // あ
    noise.push_back(line);
  }
  view_.show_lines(lines_of(noise));
  for (std::size_t i = 0; i < noise.size(); ++i) {
    ASSERT_EQ(view_.shown_length(i), view_.shown_text(i).size()) << "line " << i;
  }
}

// A room too large to be counted on the window's thread is counted apart: the caret and the
// line at it are read at once, and once the count is done every answer is the whole text's,
// through posts too.
TEST_F(Reader, ALargeRoomIsCountedApartAndThenReadWhole) {
  std::vector<std::string> items;
  // Adds lines until the room holds at least 5 MiB. The 2 stands for the CR LF that each line has
  // in the file.
  for (std::size_t i = 0, bytes = 0; bytes < (5u << 20); ++i) {
    items.push_back(i % 3 == 0 ? "taro >こんにちは、会議は三時から " + std::to_string(i) : "hana >ok " + std::to_string(i));
    bytes += items.back().size() + 2;
  }
  view_.show_lines(lines_of(items));
  int start = 0, end = 0;
  // Nothing has waited for the count yet, so these answers must come from the top of the text
  // alone.
  EXPECT_EQ(text()->cursorPosition(), 0);
  EXPECT_EQ(text()->textAtOffset(0, QAccessible::LineBoundary, &start, &end),
            QString::fromStdString(items[0]) + QLatin1Char('\n'));

  // Collects events from here on, so the first load is not among them.
  ReaderEvents reader;
  for (const char* line : {"jiro >while it counts", "jiro >once it is counted"}) {
    items.insert(items.begin(), line);
    // A post puts its line on top and an empty one at the end. The list is changed in the same way
    // as the view's lines, to compare the two afterwards.
    items.push_back("");
    view_.show_lines(posted(view_.lines(), line));
    // The first post comes without waiting for the count, and the second only once it is done, so
    // both ways of following a post are taken.
    if (std::string_view(line) == "jiro >while it counts") view_.wait_shown_offsets();
  }
  ASSERT_TRUE(view_.shown_offsets_counted());
  const QString whole = joined(items);
  EXPECT_EQ(text()->characterCount(), whole.size());
  // The last line with text, before the two empty lines the posts added.
  const QString last_text = QString::fromStdString(items[items.size() - 3]);
  // Behind the last text stand its own break and the break between the two empty lines, hence the
  // 2.
  const int last_text_start = static_cast<int>(whole.size() - 2 - last_text.size());
  EXPECT_EQ(text()->textAtOffset(last_text_start + 3, QAccessible::LineBoundary, &start, &end),
            last_text + QLatin1Char('\n'));
  EXPECT_EQ(start, last_text_start);
  EXPECT_EQ(text()->text(last_text_start, -1), QStringView(whole).mid(last_text_start).toString());

  std::vector<QString> inserted;
  for (const ReaderEvent& e : reader.of(QAccessible::TextInserted)) inserted.push_back(e.inserted);
  // Each post is told once with just its new line, whether or not the count was still running.
  EXPECT_EQ(inserted, (std::vector<QString>{"jiro >while it counts\n", "jiro >once it is counted\n"}));
}

TEST_F(Reader, AnEmptyTranscriptHasNoText) {
  int start = 0, end = 0;
  EXPECT_EQ(text()->characterCount(), 0);
  EXPECT_EQ(text()->text(0, -1), QString());
  EXPECT_EQ(text()->textAtOffset(0, QAccessible::LineBoundary, &start, &end), QString());
  // Without lines even offset 0 is on none, so the range is -1 and -1. In a text that has lines,
  // the offset at its end still gives the last line.
  EXPECT_EQ(std::pair(start, end), std::pair(-1, -1));
  EXPECT_EQ(text()->cursorPosition(), 0);
  EXPECT_EQ(text()->selectionCount(), 0);
}

TEST_F(Reader, ALongLineIsReadAsShownWithItsMark) {
  const std::string line(10000, 'x');
  view_.show_lines(lines_of({"before", line, "after"}));
  // The text as laid out is the line cut short with the mark at its end, and offsets refer to that
  // text, not to the 10000 bytes.
  const QString shown = view_.laid_out_text(1);
  const QString mark = QStringLiteral("…〔以下省略：全 10000 バイトの行〕");
  ASSERT_TRUE(shown.endsWith(mark));
  const QString whole = QStringLiteral("before\n") + shown + QStringLiteral("\nafter");
  EXPECT_EQ(text()->characterCount(), whole.size());
  EXPECT_EQ(text()->text(0, -1), whole);
  int start = 0, end = 0;
  // "before" and its break take 7 characters, so this offset lies 100 characters into the long
  // line.
  EXPECT_EQ(text()->textAtOffset(7 + 100, QAccessible::LineBoundary, &start, &end), shown + QLatin1Char('\n'));
  EXPECT_EQ(text()->textAfterOffset(7 + 100, QAccessible::LineBoundary, &start, &end), QStringLiteral("after"));

  // The mark is italic, as it is drawn.
  const int mark_start = 7 + static_cast<int>(shown.size() - mark.size());
  // The attributes come with the stretch they hold for: any offset inside the mark gives the whole
  // mark, and one before it gives the plain part of the same line, from 7 up to the mark.
  EXPECT_EQ(text()->attributes(mark_start + 2, &start, &end), QStringLiteral("font-style:italic;"));
  EXPECT_EQ(std::pair(start, end), std::pair(mark_start, 7 + static_cast<int>(shown.size())));
  EXPECT_EQ(text()->attributes(10, &start, &end), QString());
  EXPECT_EQ(std::pair(start, end), std::pair(7, mark_start));

  // Selecting the line as shown, mark included, selects the whole line, as a triple click does.
  text()->setSelection(0, 7, 7 + static_cast<int>(shown.size()));
  // The selection stands for the full line, not for its shortened form with the mark. The plain
  // comparison keeps a failure from printing thousands of characters.
  EXPECT_TRUE(view_.selected_text() == QString::fromStdString(line));
  int selected_start = 0, selected_end = 0;
  text()->selection(0, &selected_start, &selected_end);
  // Seen through the interface, the selection still ends where the shown text ends.
  EXPECT_EQ(std::pair(selected_start, selected_end), std::pair(7, 7 + static_cast<int>(shown.size())));
}

TEST_F(Reader, SelectionAndCaret) {
  view_.show_lines(lines_of({"first line", "second line", "third"}));
  EXPECT_EQ(text()->selectionCount(), 0);
  EXPECT_EQ(text()->cursorPosition(), 0) << "the start of the line at the top";
  view_.scroll_rows(1);
  EXPECT_EQ(text()->cursorPosition(), 11);
  view_.go_to_top();

  ReaderEvents reader;
  // A double click on "second" selects it.
  const int row = view_.fontMetrics().lineSpacing();
  // One row and a half down is the middle of the second row, and x is near its left edge, inside
  // "second".
  QTest::mouseDClick(&view_, Qt::LeftButton, Qt::NoModifier, QPoint(20, 3 + row + row / 2));
  ASSERT_EQ(view_.selected_text(), QStringLiteral("second"));
  int start = 0, end = 0;
  ASSERT_EQ(text()->selectionCount(), 1);
  text()->selection(0, &start, &end);
  EXPECT_EQ(std::pair(start, end), std::pair(11, 17));
  // With a selection the caret is at its start, 11, and not at its end, 17. The event tells the
  // same position.
  EXPECT_EQ(text()->cursorPosition(), 11);
  ASSERT_FALSE(reader.of(QAccessible::TextSelectionChanged).empty());
  EXPECT_EQ(reader.of(QAccessible::TextSelectionChanged).back().position, 11);

  // A reader selects across lines, and takes the selection away.
  text()->setSelection(0, 3, 14);
  // From 3 up to 14: "st line", the break at 10, then the three characters at 11, 12 and 13.
  EXPECT_EQ(view_.selected_text(), QStringLiteral("st line\nsec"));
  EXPECT_EQ(text()->cursorPosition(), 3);
  text()->removeSelection(0);
  EXPECT_EQ(text()->selectionCount(), 0);
  EXPECT_EQ(view_.selected_text(), QString());
  // With the selection gone the caret falls back to the start of the line at the top.
  EXPECT_EQ(text()->cursorPosition(), 0);

  // Setting the caret leaves no selection, only the caret there.
  text()->setCursorPosition(19);
  EXPECT_EQ(text()->selectionCount(), 0);
  EXPECT_EQ(text()->cursorPosition(), 19);
}

TEST_F(Reader, TheCaretFollowsTheTopLineAsTheViewScrolls) {
  view_.show_lines(numbered(40));
  ReaderEvents reader;
  view_.scroll_rows(2);
  const auto moved = reader.of(QAccessible::TextCaretMoved);
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back().position, 14) << "the start of line 2";
  int start = 0, end = 0;
  EXPECT_EQ(text()->textAtOffset(text()->cursorPosition(), QAccessible::LineBoundary, &start, &end),
            QStringLiteral("line 2\n"));
}

TEST_F(Reader, CharactersStandWhereTheyAreDrawn) {
  view_.show_lines(numbered(40));
  // Lets the pending show and layout events run before positions on the screen are read.
  QApplication::processEvents();
  for (const int offset : {0, 3, 7, 10, 16}) {
    const QRect box = text()->characterRect(offset);
    ASSERT_FALSE(box.isEmpty()) << offset;
    EXPECT_TRUE(transcript()->rect().contains(box)) << offset;
    // Going from an offset to its box and from the middle of the box back must give the same
    // offset.
    EXPECT_EQ(text()->offsetAtPoint(box.center()), offset);
  }
  EXPECT_GT(text()->characterRect(7).top(), text()->characterRect(0).top()) << "line 1 below line 0";
  const int last_line = 7 * 10 + 8 * 29;  // "line 0".."line 9" take 7 characters each, the rest 8
  EXPECT_TRUE(text()->characterRect(last_line).isEmpty()) << "out of sight";
  // A point outside the view has no character, and the answer is -1 instead of the nearest one.
  EXPECT_EQ(text()->offsetAtPoint(view_.mapToGlobal(QPoint(-20, -20))), -1);

  text()->scrollToSubstring(last_line, last_line + 4);
  // Scrolling to a substring brings its line to the top, even when it is the last one.
  EXPECT_EQ(view_.top_line(), 39u);
  EXPECT_FALSE(text()->characterRect(last_line).isEmpty());
}

TEST_F(Reader, TheMarkForNewLinesIsAButtonThatGoesToTheTop) {
  LineList lines = numbered(40);
  view_.show_lines(lines);
  // The mark appears only for lines that come in above what the user is reading, so the view has
  // to be scrolled down before the post.
  view_.scroll_rows(5);
  EXPECT_EQ(transcript()->childCount(), 0);

  ReaderEvents reader;
  // The list is kept and posted onto again below, so that the view sees each change as a post on
  // top of the lines it already has.
  lines = posted(lines, "hana >one");
  view_.show_lines(lines);
  ASSERT_EQ(transcript()->childCount(), 1);
  QAccessibleInterface* mark = transcript()->child(0);
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->role(), QAccessible::Button);
  EXPECT_EQ(mark->text(QAccessible::Name), QStringLiteral("▲ 新着 1 行"));
  EXPECT_EQ(mark->parent(), transcript());
  EXPECT_EQ(transcript()->indexOfChild(mark), 0);
  const auto shown = reader.of(QAccessible::ObjectShow);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].name, QStringLiteral("▲ 新着 1 行"));

  lines = posted(lines, "hana >two");
  view_.show_lines(lines);
  const auto renamed = reader.of(QAccessible::NameChanged);
  // A second post changes the name of the button that is already there, and the one event lets a
  // reader announce the new count.
  ASSERT_EQ(renamed.size(), 1u) << "the count change is told";
  EXPECT_EQ(renamed[0].name, QStringLiteral("▲ 新着 2 行"));
  const QRect where = mark->rect();
  // Accessible rectangles are in screen coordinates, while the view gives the mark's place in its
  // own.
  EXPECT_EQ(where, QRect(view_.mapToGlobal(view_.new_lines_mark_rect().topLeft()), view_.new_lines_mark_rect().size()));
  EXPECT_EQ(transcript()->childAt(where.center().x(), where.center().y()), mark);

  QAccessibleActionInterface* actions = mark->actionInterface();
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
  // Pressing goes to the top, which leaves no new lines above. The button then goes away as a
  // child and is told as hidden once.
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(view_.at_top()) << "as a click on the mark";
  EXPECT_EQ(view_.new_lines_above(), 0u);
  EXPECT_EQ(transcript()->childCount(), 0);
  EXPECT_EQ(reader.of(QAccessible::ObjectHide).size(), 1u);
}

// One change from the lines before to the lines after, and the insertions a reader should be told
// of. The empty lines at the end are part of the data, though as a rule no event mentions them.
struct Reload {
  const char* name;
  std::vector<std::string> before;
  int scrolled;  // rows the user scrolled down before the change
  std::vector<std::string> after;
  std::vector<QString> inserted;  // the texts inserted, as the events tell them
};

void PrintTo(const Reload& r, std::ostream* os) { *os << r.name; }

class ReloadEvents : public Reader, public ::testing::WithParamInterface<Reload> {};

// A reader that keeps its own copy of the text from the events alone reads what the view shows,
// down to its last line with text: the empty lines a post or an Exit adds at the end are not told
// (a reader would announce each as a blank), so each post is one event of its new lines.
TEST_P(ReloadEvents, KeepAReadersCopyOfTheText) {
  const Reload& r = GetParam();
  view_.show_lines(lines_of(r.before));
  view_.scroll_rows(r.scrolled);
  // Taken before the change. From here on only the events may alter the copy, or the test would
  // prove nothing about them.
  QString copy = whole_text();

  ReaderEvents reader;
  view_.show_lines(lines_of(r.after));
  std::vector<QString> inserted;
  for (const ReaderEvent& e : reader.events) {
    // An update both removes and inserts, so it passes through both branches, the removal first,
    // at the same position.
    if (e.type == QAccessible::TextRemoved || e.type == QAccessible::TextUpdated) {
      EXPECT_EQ(copy.mid(e.position, e.removed.size()), e.removed) << "what is removed was there";
      copy.remove(e.position, e.removed.size());
    }
    if (e.type == QAccessible::TextInserted || e.type == QAccessible::TextUpdated) {
      // Each position refers to the text as the events before it have left it, so they must be
      // applied in the order they came.
      copy.insert(e.position, e.inserted);
      inserted.push_back(e.inserted);
    }
  }
  const auto to_last_text = [](QString text) {
    while (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text;
  };
  // The copy may lack the breaks of the empty lines at the end, which are not told, so both texts
  // are compared without them. The next check makes sure that the view itself does have them.
  EXPECT_EQ(to_last_text(copy), to_last_text(whole_text()));
  EXPECT_EQ(whole_text(), joined(r.after));
  EXPECT_EQ(inserted, r.inserted);
}

// The row that posts this line expects the text as shown in the event, not the bytes.
const std::string kLong(5000, 'w');

// Several posts that arrive together are one insertion, "x >2\ny >1\n". Text added below starts
// with the break that ends the old last line: after "A" the event brings "\nB\n". When the lines
// only disappear, nothing is inserted, and the copy is emptied by the removal alone.
INSTANTIATE_TEST_SUITE_P(
    Changes, ReloadEvents,
    ::testing::Values(
        Reload{"a_post", {"A", "B", ""}, 0, {"t >hi", "A", "B", "", ""}, {"t >hi\n"}},
        Reload{"a_post_while_reading_further_down", {"A", "B", "C", ""}, 2, {"t >hi", "A", "B", "C", "", ""},
               {"t >hi\n"}},
        Reload{"several_posts_at_once", {"A", ""}, 0, {"x >2", "y >1", "A", "", "", ""}, {"x >2\ny >1\n"}},
        Reload{"a_long_line_posted", {"A"}, 0, {kLong, "A", ""},
               {ui::TranscriptView::shown_text_of(kLong) + QLatin1Char('\n')}},
        Reload{"an_exit_adds_an_empty_line", {"A", "B"}, 0, {"A", "B", ""}, {}},
        Reload{"a_line_with_text_below_is_told", {"A"}, 0, {"A", "B", ""}, {"\nB\n"}},
        Reload{"the_first_load", {}, 0, {"A", "B", ""}, {"A\nB\n"}},
        Reload{"a_reset_to_the_banner", {"t >hi", "A", ""}, 1, {"--Velodi2 ChatSystem--"}, {"--Velodi2 ChatSystem--"}},
        Reload{"all_lines_gone", {"A", "B"}, 0, {}, {}},
        Reload{"unchanged", {"A", "B"}, 1, {"A", "B"}, {}}),
    [](const ::testing::TestParamInfo<Reload>& row) { return std::string(row.param.name); });

TEST_F(Reader, ATooLargeChangeTellsOnlyTheCaret) {
  view_.show_lines(lines_of({"A"}));
  LineList large;
  // Each line has at least 31 characters, so telling this change in full would take one insertion
  // of more than 900,000.
  for (int i = 0; i < 30000; ++i) large.add("taro >a line of a large room, " + std::to_string(i));
  ReaderEvents reader;
  view_.show_lines(large);
  EXPECT_TRUE(reader.of(QAccessible::TextInserted).empty());
  EXPECT_TRUE(reader.of(QAccessible::TextUpdated).empty());
  // One caret event is left, which gives the reader a place from which to read the new text.
  ASSERT_EQ(reader.of(QAccessible::TextCaretMoved).size(), 1u);
  EXPECT_EQ(reader.of(QAccessible::TextCaretMoved)[0].position, 0);

  // A post into it is told as usual.
  view_.show_lines(posted(large, "hana >hi"));
  // What counts is the size of the change, not of the room: the same large text gets a normal
  // event for one posted line.
  ASSERT_EQ(reader.of(QAccessible::TextInserted).size(), 1u);
  EXPECT_EQ(reader.of(QAccessible::TextInserted)[0].inserted, QStringLiteral("hana >hi\n"));
}

}  // namespace
}  // namespace velodi::test
