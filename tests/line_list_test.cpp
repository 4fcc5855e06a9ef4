// Splitting bytes into lines and the file form of a line list.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "line_list.h"

namespace velodi {
namespace {

using namespace std::string_literals;

std::vector<std::string> items(const LineList& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list.item(i));
  return out;
}

struct SplitCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
  std::string form;  // text() afterwards: what a save writes back
};

// Rows print as their names, not as bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, LinesAndFileForm) {
  const SplitCase& c = GetParam();
  std::string bytes = c.bytes;
  const LineList list = LineList::from_bytes(std::move(bytes));
  EXPECT_EQ(items(list), c.lines);
  EXPECT_EQ(list.text(), c.form);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Split,
    ::testing::Values(
        SplitCase{"empty_text_is_no_lines", "", {}, ""},
        SplitCase{"crlf_lines_keep_their_bytes", "a\r\nb\r\n", {"a", "b"}, "a\r\nb\r\n"},
        SplitCase{"last_line_without_break_counts", "a\nb", {"a", "b"}, "a\r\nb\r\n"},
        SplitCase{"crlf_crlf_is_one_empty_line", "a\r\n\r\n", {"a", ""}, "a\r\n\r\n"},
        SplitCase{"lf_cr_ends_a_line_then_an_empty_one", "a\n\rb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
        SplitCase{"cr_cr_lf_ends_a_line_then_an_empty_one", "a\r\r\n", {"a", ""}, "a\r\n\r\n"},
        SplitCase{"lone_cr_ends_a_line", "a\rb\r", {"a", "b"}, "a\r\nb\r\n"},
        SplitCase{"lone_break_is_one_empty_line", "\n", {""}, "\r\n"},
        SplitCase{"nul_ends_the_text", "a\r\nb\0c\r\n"s, {"a", "b"}, "a\r\nb\r\n"},
        SplitCase{"nul_right_after_a_break", "a\r\n\0b\r\n"s, {"a"}, "a\r\n"},
        SplitCase{"nul_first_is_one_empty_line", "\0abc"s, {""}, "\r\n"},
        SplitCase{"eight_bit_bytes_pass_unchanged", "\x93\xfa\x96\x7b\r\n\xff\xfe\r\n", {"\x93\xfa\x96\x7b", "\xff\xfe"},
                  "\x93\xfa\x96\x7b\r\n\xff\xfe\r\n"},
        SplitCase{"irregular_break_after_long_regular_run",
                  std::string(40, 'x') + "\r\n" + std::string(40, 'y') + "\n" + std::string(20, 'z'),
                  {std::string(40, 'x'), std::string(40, 'y'), std::string(20, 'z')},
                  std::string(40, 'x') + "\r\n" + std::string(40, 'y') + "\r\n" + std::string(20, 'z') + "\r\n"}),
    [](const ::testing::TestParamInfo<SplitCase>& row) { return std::string(row.param.name); });

TEST(LineListBytes, TakesWellFormedBytesOverAndLeavesOthersAlone) {
  std::string well_formed = "a\r\nb\r\n";
  LineList::from_bytes(std::move(well_formed));
  EXPECT_EQ(well_formed, "");

  std::string lone_lf = "a\nb\n";
  LineList::from_bytes(std::move(lone_lf));
  EXPECT_EQ(lone_lf, "a\nb\n");

  // Whole lines and then a NUL are the file form up to it: taken over, the rest after the text.
  std::string lines_then_nul = "a\r\n\0b"s;
  const LineList taken = LineList::from_bytes(std::move(lines_then_nul));
  EXPECT_EQ(lines_then_nul, "");
  EXPECT_EQ(taken.text(), "a\r\n");
  EXPECT_EQ(taken.bytes(), "a\r\n\0b"s);

  std::string nul_inside_a_line = "a\0b"s;
  LineList::from_bytes(std::move(nul_inside_a_line));
  EXPECT_EQ(nul_inside_a_line, "a\0b"s);
}

TEST(LineListAdd, ItemWithBreaksIsWrittenAsSeveralLines) {
  LineList list;
  list.add("x\r\ny\r\n");
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.text(), "x\r\ny\r\n\r\n");
  std::string form(list.text());
  EXPECT_EQ(items(LineList::from_bytes(std::move(form))), (std::vector<std::string>{"x", "y", ""}));
}

TEST(LineListAdd, AcceptsDuplicatesAndEmptyItemsInOrder) {
  LineList list;
  for (const char* s : {"b", "", "b", "a"}) list.add(s);
  EXPECT_EQ(items(list), (std::vector<std::string>{"b", "", "b", "a"}));
  EXPECT_EQ(list.text(), "b\r\n\r\nb\r\na\r\n");
}

TEST(LineIndex, OutsideTheListRaisesTheIndexError) {
  LineList list;
  list.add("only");
  EXPECT_EQ(line(list, 0), "only");
  struct {
    long long index;
    const char* message;
  } const cases[] = {
      {1, "リストのインデックスが範囲を超えています (1)"},
      {-1, "リストのインデックスが範囲を超えています (-1)"},
  };
  for (const auto& c : cases) {
    try {
      line(list, c.index);
      ADD_FAILURE() << "no error for index " << c.index;
    } catch (const EStringListError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    line(LineList(), 0);
    ADD_FAILURE() << "no error for line 0 of an empty list";
  } catch (const EStringListError& e) {
    EXPECT_STREQ(e.what(), "リストのインデックスが範囲を超えています (0)");
  }
}

// A large list is indexed only as far as items are asked for; asked in any order, from the
// far end first or after an item was added, it gives the same items and starts. The first
// line's length moves every line end by one byte from one text to the next, so that somewhere
// a line ends on each byte where one step of indexing ends and the next begins.
TEST(LineListIndex, AskedInAnyOrderALargeListGivesTheSameItems) {
  for (std::size_t shift = 0; shift < 32; ++shift) {
    std::vector<std::string> lines{std::string(shift, 's')};
    std::string form = lines.front() + "\r\n";
    for (int i = 0; i < 20000; ++i) {
      lines.push_back("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 13), 'x'));
      form += lines.back() + "\r\n";
    }
    ASSERT_GT(form.size(), 4u * 64 * 1024);  // several steps of indexing
    const auto check_all = [&](const LineList& list, const std::string& order) {
      ASSERT_EQ(list.size(), lines.size()) << order;
      std::size_t start = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(list.start_of(i), start) << order << ", item " << i;
        ASSERT_EQ(list.item(i), lines[i]) << order;
        start += lines[i].size() + 2;
      }
      ASSERT_EQ(list.start_of(list.size()), form.size()) << order;
    };
    struct Order {
      const char* name;
      std::vector<std::size_t> first;  // items asked for before all of them in order
    };
    const Order orders[] = {
        {"from the start", {}},
        {"the last first", {lines.size() - 1}},
        {"the end first", {lines.size()}},
        {"a middle one, then one before it", {10000, 3}},
    };
    for (const Order& order : orders) {
      const std::string name = std::string(order.name) + ", first line of " + std::to_string(shift);
      const LineList list = LineList::from_bytes(std::string(form));
      for (const std::size_t i : order.first) {
        if (i < lines.size()) {
          ASSERT_EQ(list.item(i), lines[i]) << name;
        } else {
          ASSERT_EQ(list.start_of(i), form.size()) << name;
        }
      }
      check_all(list, name);
    }

    LineList grown = LineList::from_bytes(std::string(form));
    ASSERT_EQ(grown.item(2), lines[2]);  // indexed only near the top
    grown.add("added");
    lines.push_back("added");
    form += "added\r\n";
    check_all(grown, "after an add");
    EXPECT_EQ(grown.text(), form);
  }
}

}  // namespace
}  // namespace velodi

namespace velodi {
namespace {

// The splitting rules, byte by byte, as plainly as they can be written.
std::vector<std::string> reference_split(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t stop = pos;
    while (stop < text.size() && text[stop] != '\r' && text[stop] != '\n' && text[stop] != '\0') ++stop;
    lines.push_back(text.substr(pos, stop - pos));
    pos = stop;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    if (pos == text.size() || text[pos] == '\0') break;
  }
  return lines;
}

// Long texts go through the sixteen-bytes-at-a-time paths; an odd byte anywhere in them, on
// either side of a block boundary, must give the same lines as the plain rules.
TEST(LineListBytes, LongTextsSplitLikeThePlainRulesWhereverAnOddByteStands) {
  std::string regular;
  for (int i = 0; i < 40; ++i) regular += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x') + "\r\n";
  const std::string odd_bytes[] = {"\n", "\r", "\n\r", std::string(1, '\0'), "\r\r\n"};
  for (const std::string& odd : odd_bytes) {
    for (std::size_t at = 0; at <= regular.size(); ++at) {
      std::string text = regular;
      text.insert(at, odd);
      const auto expected = reference_split(text);
      std::string form;
      for (const auto& l : expected) form += l + "\r\n";
      // Whole, and looked at in the pieces a read hands over, ending on either side of the odd
      // byte and of the sixteen-byte blocks.
      for (const std::size_t piece : {text.size(), std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{17}}) {
        FormScan scan;
        for (std::size_t read = piece; read < text.size(); read += piece) scan.advance(std::string_view(text).substr(0, read));
        std::string bytes = text;
        const LineList list = LineList::from_bytes(std::move(bytes), {}, scan);
        ASSERT_EQ(items(list), expected) << "odd byte " << static_cast<int>(odd[0]) << " at " << at << ", pieces of " << piece;
        ASSERT_EQ(list.text(), form) << "at " << at << ", pieces of " << piece;
      }
    }
  }
  // And the well-formed text itself, cut at every length.
  for (std::size_t cut = 0; cut <= regular.size(); ++cut) {
    std::string bytes = regular.substr(0, cut);
    ASSERT_EQ(items(LineList::from_bytes(std::move(bytes))), reference_split(regular.substr(0, cut))) << cut;
  }
}

// Bytes in any form read for the view: the form made where they were read when the storage has
// the room, or read again part by part into storage of its own, gives the plain rules' lines, and
// the bytes from the first NUL on are kept as they were.
TEST(LineListBytes, AReadInAnyFormGivesThePlainRulesLinesWhereverItIsMadeAndKeepsTheRest) {
  std::string regular;
  for (int i = 0; i < 30; ++i) regular += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 5), 'x') + "\r\n";
  const std::string odd_bytes[] = {"\n", "\r", "\n\r", "\r\r\n", std::string("\0tail\r\n\n", 9), "\n\n\n"};
  const std::string junk = "junk!!!";
  for (const std::string& odd : odd_bytes) {
    for (std::size_t at = 0; at <= regular.size(); ++at) {
      std::string text = regular;
      text.insert(at, odd);
      const auto expected = reference_split(text);
      std::string form;
      for (const auto& l : expected) form += l + "\r\n";
      const std::size_t nul = text.find('\0');
      const std::string rest = nul == std::string::npos ? std::string() : text.substr(nul);
      const std::string where = "odd byte " + std::to_string(static_cast<int>(odd[0])) + " at " + std::to_string(at);

      std::string kept = text;
      const LineList apart = LineList::from_bytes(std::move(kept));
      // Lines already in the file form, with or without a NUL after them, are taken over and
      // held once; other forms are left as they were for the caller.
      const bool form_up_to_nul = text == form + rest && !form.empty();
      if (form_up_to_nul) {
        ASSERT_TRUE(kept.empty()) << where << ": the file form up to a NUL is taken over";
        ASSERT_EQ(apart.bytes(), text) << where << ": bytes taken over are given back whole";
      } else {
        ASSERT_EQ(kept, text) << where << ": from_bytes leaves other forms as they were";
      }
      ASSERT_EQ(apart.rest(), rest) << where;

      std::string roomy = junk + text + std::string(2 * text.size(), '#');
      const LineList in_place = LineList::from_read(std::move(roomy), junk.size(), text.size(), {}, FormScan());
      ASSERT_EQ(items(in_place), expected) << where << ", made in place";
      ASSERT_EQ(in_place.text(), form) << where << ", made in place";
      ASSERT_EQ(in_place.rest(), rest) << where << ", made in place";
      if (!rest.empty()) {
        // Held once: the rest stands right after the form, in the storage the bytes were read into.
        ASSERT_EQ(in_place.rest().data(), in_place.text().data() + in_place.text().size()) << where;
        ASSERT_FALSE(in_place.has_room_around()) << where << ": lines put after the text would overwrite the rest";
      }

      for (const std::size_t piece : {std::size_t{1}, std::size_t{16}, std::size_t{17}, text.size()}) {
        std::string tight = junk + text;
        tight.shrink_to_fit();
        const LineList::ReadAgain read_again = [&](const std::function<bool(std::string_view)>& each) {
          for (std::size_t from = 0; from < text.size(); from += piece) {
            if (!each(std::string_view(text).substr(from, piece))) return false;
          }
          return true;
        };
        const LineList again = LineList::from_read(std::move(tight), junk.size(), text.size(), {}, FormScan(), read_again);
        ASSERT_EQ(items(again), expected) << where << ", read again in pieces of " << piece;
        ASSERT_EQ(again.text(), form) << where << ", read again in pieces of " << piece;
        ASSERT_EQ(again.rest(), rest) << where << ", read again in pieces of " << piece;
      }
    }
  }
}

// A list of lone line feeds, or of lines ending in LF, is indexed only as far as items are
// asked for, as one of CR LF lines is: the index of the lines on top costs them alone.
TEST(LineListIndex, OtherLineEndsAreIndexedOnlyAsFarAsAsked) {
  for (const std::string& line : {std::string("\n"), std::string("taro >hi\n"), std::string("taro >hi\r")}) {
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes += line;
    LineList list = LineList::from_bytes(std::move(bytes));
    ASSERT_EQ(list.size(), 200000u);
    EXPECT_EQ(list.item(1), line.substr(0, line.size() - 1));
    const LineList::Storage storage = list.release();
    EXPECT_LT(storage.index.size(), 100000u) << "the whole index was built for lines ending in " << int(line.back());
  }
}

// The last item with text, found item by item from the end: what the scan from the end must
// agree with.
std::optional<std::size_t> last_with_text_by_items(const LineList& list) {
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list.item(i).find_first_not_of(" \t") != std::string_view::npos) return i;
  }
  return std::nullopt;
}

struct LastTextCase {
  const char* name;
  std::string bytes;
  std::optional<std::size_t> last;
};

void PrintTo(const LastTextCase& c, std::ostream* os) { *os << c.name; }

class LastText : public ::testing::TestWithParam<LastTextCase> {};

TEST_P(LastText, IsFoundFromTheEndWithoutIndexingTheLinesBefore) {
  const LastTextCase& c = GetParam();
  std::string bytes = c.bytes;
  LineList list = LineList::from_bytes(std::move(bytes));
  EXPECT_EQ(list.last_item_with_text(), c.last);
  const LineList copy = list;  // a copy keeps what was found
  EXPECT_EQ(copy.last_item_with_text(), c.last);
  EXPECT_EQ(last_with_text_by_items(copy), c.last) << "the case's own answer";
  const LineList::Storage storage = list.release();
  EXPECT_LE(storage.index.size(), 1u) << "the lines were indexed";
}

std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, LastText,
    ::testing::Values(
        LastTextCase{"no_lines", "", std::nullopt},
        LastTextCase{"only_empty_lines", repeated("\r\n", 100001), std::nullopt},
        LastTextCase{"only_blanks", repeated(" \t \r\n\r\n", 5000), std::nullopt},
        LastTextCase{"one_line", "taro >hi\r\n", 0},
        LastTextCase{"no_break_at_the_end", "taro >hi\r\nhana >yo", 1},
        LastTextCase{"text_above_many_empty_lines", "x\r\ntaro >hi\r\n" + repeated("\r\n", 100001), 1},
        // The runs of empty lines are passed several bytes at a time: their count must not
        // depend on where a run starts.
        LastTextCase{"text_above_an_odd_run", "a\r\n" + repeated("\r\n", 9), 0},
        LastTextCase{"blanks_between_empty_lines", "a\r\nb\r\n\r\n  \r\n" + repeated("\r\n", 13) + "\t\r\n", 1},
        LastTextCase{"a_space_then_text", "a\r\n \tb \r\n" + repeated("\r\n", 8), 1},
        LastTextCase{"lf_lines", "a\nb\n" + repeated("\n", 1000), 1},
        LastTextCase{"lone_cr_lines", "a\rb\r" + repeated("\r", 1000), 1},
        LastTextCase{"text_before_a_nul", "a\r\nb\r\n\r\n"s + '\0' + "text after the nul\r\n", 1}));

TEST(LineListLastText, FollowsAddedItemsAlsoWhenTheyHoldBreaks) {
  std::string bytes = "a\r\n\r\n";
  LineList list = LineList::from_bytes(std::move(bytes));
  ASSERT_EQ(list.last_item_with_text(), 0u);
  list.add("");
  EXPECT_EQ(list.last_item_with_text(), 0u);
  list.add("b\r\nc");  // one item, written as two lines
  list.add("  ");
  EXPECT_EQ(list.last_item_with_text(), 3u);
  EXPECT_EQ(LineList(list).last_item_with_text(), 3u);
  LineList fresh;
  fresh.add("x");
  fresh.add("\r\n");
  fresh.add("");
  EXPECT_EQ(fresh.last_item_with_text(), 1u) << "CR LF in an item is text of its own";
}

// Copies of a list share its index: what one of them indexes the other finds indexed, also
// while both are read on two threads at once; an item added to one leaves the other as it was.
TEST(LineListIndex, CopiesShareWhatEitherIndexed) {
  std::string form;
  std::vector<std::string> lines;
  for (int i = 0; i < 50000; ++i) {
    lines.push_back("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x'));
    form += lines.back() + "\r\n";
  }
  {
    const LineList original = LineList::from_bytes(std::string(form));
    std::optional<LineList> copy(original);
    ASSERT_EQ(copy->item(lines.size() - 1), lines.back());  // the whole index, built by the copy
    copy.reset();
    LineList left(original);
    const LineList::Storage storage = LineList(std::move(left)).release();
    EXPECT_TRUE(storage.index.empty()) << "a list another still shares gives up no index";
  }
  {
    LineList original = LineList::from_bytes(std::string(form));
    {
      const LineList copy(original);
      ASSERT_EQ(copy.item(lines.size() - 1), lines.back());
    }
    EXPECT_EQ(original.release().index.size(), lines.size() + 1) << "the copy's indexing was not shared";
  }
  {
    const LineList original = LineList::from_bytes(std::string(form));
    const LineList copy(original);
    std::vector<std::size_t> wrong(2, 0);
    const auto read_all = [&](const LineList& list, std::size_t* mismatches, bool backwards) {
      for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::size_t i = backwards ? lines.size() - 1 - k : k;
        if (list.item(i) != lines[i]) ++*mismatches;
      }
    };
    std::thread other([&] { read_all(copy, &wrong[1], true); });
    read_all(original, &wrong[0], false);
    other.join();
    EXPECT_EQ(wrong, (std::vector<std::size_t>{0, 0}));
  }
  {
    const LineList original = LineList::from_bytes(std::string(form));
    LineList grown(original);
    grown.add("added");
    EXPECT_EQ(grown.item(lines.size()), "added");
    EXPECT_EQ(original.size(), lines.size());
    EXPECT_EQ(original.item(lines.size() - 1), lines.back());
    EXPECT_EQ(original.start_of(original.size()), form.size());
  }
}

}  // namespace
}  // namespace velodi
