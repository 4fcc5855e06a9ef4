// The room's rules at the byte level: what the files hold before, the rule, and the bytes
// after or the exact message.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>

#include "errors.h"
#include "room.h"
#include "test_support.h"

namespace velodi {
namespace {

using namespace std::string_literals;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Checks how a room's count is parsed and printed, and how the room's rules change its two files:
// the chat file, and the log whose first line is the count. Most cases are table rows run by a
// parameterized test, which for a rule fills both files in a fresh directory, calls the rule and
// compares bytes and error text. Separate tests cover what a row cannot express: a second process
// that joins between the count-down and the reset, and an exception thrown from inside a prepend.
struct CountCase {
  const char* text;
  bool ok;
  std::int32_t value;
};

// Rows print as their names, not as bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(ParseCount, AcceptsOnlyWhatTheRulesAllow) {
  const CountCase& c = GetParam();
  // In rejected rows the value field is a filler and is not compared; the exact message, which
  // quotes the text unchanged, is checked instead.
  if (c.ok) {
    EXPECT_EQ(parse_count(c.text), c.value) << '"' << c.text << '"';
  } else {
    try {
      parse_count(c.text);
      ADD_FAILURE() << "accepted \"" << c.text << '"';
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + c.text + "' は整数ではありません");
    }
  }
}

// Leading spaces are skipped, but a tab or a trailing space is refused. A sign goes with decimal
// digits only, so "-$1" fails. Decimal must fit a signed 32-bit integer, while hex may fill all 32
// bits and is read as two's complement: "$FFFFFFFF" gives -1, and "$100000000", one bit too long,
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseCount,
    ::testing::Values(CountCase{"3", true, 3}, CountCase{"  42", true, 42}, CountCase{"-7", true, -7},
                      CountCase{"+5", true, 5}, CountCase{"007", true, 7}, CountCase{"-0", true, 0},
                      CountCase{"2147483647", true, INT_MAX}, CountCase{"-2147483648", true, INT_MIN},
                      CountCase{"$1A", true, 26}, CountCase{"x1a", true, 26}, CountCase{"X10", true, 16},
                      CountCase{"0x10", true, 16}, CountCase{"0XfF", true, 255},
                      CountCase{"$FFFFFFFF", true, -1}, CountCase{"$80000000", true, INT_MIN},
                      CountCase{"$000000001", true, 1},  // leading zeros are not significant
                      CountCase{"", false, 0}, CountCase{"   ", false, 0}, CountCase{"abc", false, 0},
                      CountCase{"-", false, 0}, CountCase{"+", false, 0}, CountCase{"$", false, 0},
                      CountCase{"0x", false, 0}, CountCase{"3 ", false, 0}, CountCase{"\t3", false, 0},
                      CountCase{"3a", false, 0}, CountCase{"2147483648", false, 0},
                      CountCase{"-2147483649", false, 0}, CountCase{"$100000000", false, 0},
                      CountCase{"-$1", false, 0}, CountCase{"+0x1", false, 0}, CountCase{"1.0", false, 0}));

TEST(CountText, PlainDecimal) {
  EXPECT_EQ(count_text(0), "0");
  EXPECT_EQ(count_text(-2), "-2");
  // INT_MIN has no positive counterpart in 32 bits, so code that negates the number before
  // printing it would overflow here.
  EXPECT_EQ(count_text(INT_MIN), "-2147483648");
}

// One rule run on a room whose chat file and chat log file hold the given bytes.
struct RuleCase {
  const char* name;
  std::string chat_before;
  std::string log_before;
  // Gets both paths even when it uses one, because the test also checks that the other file kept
  // its bytes.
  std::function<void(const std::string& chat, const std::string& log)> rule;
  std::string chat_after;
  std::string log_after;
  std::string message;  // the error raised, empty when none
};

// Rows print as their names, not as bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class Rule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rule, LeavesTheseBytes) {
  const RuleCase& c = GetParam();
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  const std::string log = dir.file("log.txt");
  write_bytes(chat, c.chat_before);
  write_bytes(log, c.log_before);
  std::string message;
  // Only FileError and its subclasses are turned into a message; an exception of another type
  // fails the test. The files are compared after an error too, which shows how far a rule got
  // before it stopped: leave with the count "abc" has already put its line in the chat file.
  try {
    c.rule(chat, log);
  } catch (const FileError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, c.message);
  EXPECT_EQ(read_bytes(chat), c.chat_after);
  EXPECT_EQ(read_bytes(log), c.log_after);
}

// After a reset the chat file holds exactly this, without the extra empty line that a post or
// rewrite adds.
const std::string kBanner = "--Velodi2 ChatSystem--\r\n";
const std::string kNotInteger = "'abc' は整数ではありません";
const std::string kIndex0 = "リストのインデックスが範囲を超えています (0)";

// The leave rows fit one rule: subtract one with 32-bit wraparound, and keep the old count if the
// result is negative. So 2 becomes 1, 0 and -2 stay, and the lowest count wraps to 2147483647. A
// count that ends at 0 resets the room, which wipes the leave line as well. In the NUL rows the
// added empty line goes before the NUL: "B\0C" becomes "B", an empty line, then the NUL and the
// rest unchanged.
INSTANTIATE_TEST_SUITE_P(
    Room, Rule,
    ::testing::Values(
        RuleCase{"post_puts_the_entry_on_top_and_accrues_an_empty_line", "A\r\nB\r\n", "1\r\n",
                 [](auto& chat, auto&) { post(chat, "taro", "hi"); }, "taro >hi\r\nA\r\nB\r\n\r\n", "1\r\n", ""},
        RuleCase{"empty_input_posts_the_handle_and_mark", "A\r\n", "1\r\n",
                 [](auto& chat, auto&) { post(chat, "taro", ""); }, "taro >\r\nA\r\n\r\n", "1\r\n", ""},
        RuleCase{"post_keeps_eight_bit_bytes", "\x82\xa0\n", "1\r\n",
                 [](auto& chat, auto&) { post(chat, "\xe5\xa4\xaa", "\xff"); },
                 "\xe5\xa4\xaa >\xff\r\n\x82\xa0\r\n\r\n", "1\r\n", ""},
        RuleCase{"rewrite_adds_one_empty_line", "A\r\n", "1\r\n", [](auto& chat, auto&) { rewrite(chat); },
                 "A\r\n\r\n", "1\r\n", ""},
        RuleCase{"join_counts_one_more", "A\r\n", "3\r\nextra\r\n", [](auto&, auto& log) { join(log); }, "A\r\n",
                 "4\r\n", ""},
        RuleCase{"join_wraps_around", "A\r\n", "2147483647\r\n", [](auto&, auto& log) { join(log); }, "A\r\n",
                 "-2147483648\r\n", ""},
        RuleCase{"join_of_a_hex_count_writes_decimal", "A\r\n", "$10\r\n", [](auto&, auto& log) { join(log); },
                 "A\r\n", "17\r\n", ""},
        RuleCase{"join_of_a_non_integer_stops", "A\r\n", "abc\r\n", [](auto&, auto& log) { join(log); }, "A\r\n",
                 "abc\r\n", kNotInteger},
        RuleCase{"join_of_an_empty_log_raises_the_index_error", "A\r\n", "", [](auto&, auto& log) { join(log); },
                 "A\r\n", "", kIndex0},
        RuleCase{"leave_counts_down", "A\r\n", "2\r\n", [](auto& chat, auto& log) { leave(chat, log, "taro"); },
                 "taroさんが退室しました\r\nA\r\n\r\n", "1\r\n", ""},
        RuleCase{"last_one_out_resets_the_room", "A\r\n", "1\r\n",
                 [](auto& chat, auto& log) { leave(chat, log, "taro"); }, kBanner, "0\r\n", ""},
        RuleCase{"leave_from_zero_keeps_zero_and_resets", "A\r\n", "0\r\n",
                 [](auto& chat, auto& log) { leave(chat, log, "taro"); }, kBanner, "0\r\n", ""},
        RuleCase{"leave_from_negative_keeps_it_and_does_not_reset", "A\r\n", "-2\r\n",
                 [](auto& chat, auto& log) { leave(chat, log, "taro"); }, "taroさんが退室しました\r\nA\r\n\r\n",
                 "-2\r\n", ""},
        RuleCase{"leave_from_the_lowest_count_wraps_to_the_highest", "A\r\n", "-2147483648\r\n",
                 [](auto& chat, auto& log) { leave(chat, log, "taro"); }, "taroさんが退室しました\r\nA\r\n\r\n",
                 "2147483647\r\n", ""},
        RuleCase{"leave_with_a_bad_count_keeps_the_leave_line", "A\r\n", "abc\r\n",
                 [](auto& chat, auto& log) { leave(chat, log, "taro"); }, "taroさんが退室しました\r\nA\r\n\r\n",
                 "abc\r\n", kNotInteger},
        RuleCase{"count_down_to_zero_resets_without_a_leave_line", "A\r\n", "1\r\n",
                 [](auto& chat, auto& log) { count_down_and_reset(chat, log); }, kBanner, "0\r\n", ""},
        RuleCase{"count_down_above_zero_keeps_the_chat_file", "A\r\n", "3\r\n",
                 [](auto& chat, auto& log) { count_down_and_reset(chat, log); }, "A\r\n", "2\r\n", ""},
        RuleCase{"reset_if_empty_resets_an_empty_room", "A\r\n", "0\r\n",
                 [](auto& chat, auto& log) { EXPECT_TRUE(reset_if_empty(chat, log)); }, kBanner, "0\r\n", ""},
        RuleCase{"reset_if_empty_keeps_a_room_someone_joined", "A\r\n", "1\r\n",
                 [](auto& chat, auto& log) { EXPECT_FALSE(reset_if_empty(chat, log)); }, "A\r\n", "1\r\n", ""},
        RuleCase{"reset_if_empty_with_a_bad_count_stops", "A\r\n", "abc\r\n",
                 [](auto& chat, auto& log) { reset_if_empty(chat, log); }, "A\r\n", "abc\r\n", kNotInteger},
        // A NUL byte ends what is shown, but a rewrite keeps every byte from it on, after the lines.
        RuleCase{"post_keeps_every_byte_from_a_nul_on", "A\r\nB\0C\r\nD\r\n"s, "1\r\n",
                 [](auto& chat, auto&) { post(chat, "taro", "hi"); }, "taro >hi\r\nA\r\nB\r\n\r\n\0C\r\nD\r\n"s,
                 "1\r\n", ""},
        RuleCase{"post_keeps_every_byte_after_whole_lines_and_a_nul", "A\r\nB\r\n\0C\r\nD"s, "1\r\n",
                 [](auto& chat, auto&) { post(chat, "taro", "hi"); }, "taro >hi\r\nA\r\nB\r\n\r\n\0C\r\nD"s,
                 "1\r\n", ""},
        RuleCase{"rewrite_keeps_every_byte_from_a_nul_on", "A\n\0X\nY\0"s, "1\r\n",
                 [](auto& chat, auto&) { rewrite(chat); }, "A\r\n\r\n\0X\nY\0"s, "1\r\n", ""},
        RuleCase{"leave_line_keeps_every_byte_from_a_nul_on", "\0old\r\n"s, "2\r\n",
                 [](auto& chat, auto& log) { leave(chat, log, "taro"); },
                 "taroさんが退室しました\r\n\r\n\r\n\0old\r\n"s, "1\r\n", ""},
        RuleCase{"prepend_and_reset_and_write_count_are_plain_saves", "A\r\n", "9\r\n",
                 [](auto& chat, auto& log) {
                   // The third argument repeats what the file already holds, so the result looks
                   // like a post's: new line, old text, one more empty line.
                   prepend(chat, "top", "A\r\n");
                   // A negative count is written as given, and the old 9 is replaced.
                   write_count(log, -5);
                 },
                 "top\r\nA\r\n\r\n", "-5\r\n", ""}),
    [](const ::testing::TestParamInfo<RuleCase>& row) { return std::string(row.param.name); });

// Another copy in its own process that joins the room and posts, once told to go; it says
// when it is about to join and when its post is written.
class JoiningCopy {
 public:
  // The pipes must exist before the fork so that both processes share them. The child goes into
  // run() and never comes back, so only the parent returns from this constructor.
  JoiningCopy(const std::string& chat, const std::string& log) {
    EXPECT_EQ(::pipe(go_), 0);
    EXPECT_EQ(::pipe(said_), 0);
    pid_ = ::fork();
    if (pid_ == 0) run(chat, log);
  }
  ~JoiningCopy() {
    for (const int fd : {go_[0], go_[1], said_[0], said_[1]}) ::close(fd);
  }
  // One byte is enough to release the read that run() blocks on.
  void go() { EXPECT_EQ(::write(go_[1], "g", 1), 1); }
  // The next thing the copy says, or 0 when it says nothing within the time.
  char next_word(int milliseconds) {
    // A timeout leaves the word at 0, and so does a failed or empty read. 0 cannot be mistaken for
    // an answer, since the copy says only 'j' and 'p'.
    pollfd ready{said_[0], POLLIN, 0};
    char word = 0;
    if (::poll(&ready, 1, milliseconds) == 1 && ::read(said_[0], &word, 1) != 1) word = 0;
    return word;
  }
  // Blocks until the copy ends, and works once, as the first call reaps the child. It gives 0
  // after a join and a post, 1 after a FileError, 3 if the go byte could not be read and nothing
  // else failed, and -1 if the child was killed by a signal or could not be waited for.
  int exit_code() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  // Runs in the forked child and leaves through _exit, so the copied test program neither goes on
  // with the tests nor flushes inherited output buffers a second time.
  [[noreturn]] void run(const std::string& chat, const std::string& log) {
    char word = 0;
    int code = ::read(go_[0], &word, 1) == 1 ? 0 : 3;
    // Said before the join, not after it: the join is expected to be held up until the reset is
    // done, and the parent needs to know that the copy has got this far.
    say('j');
    try {
      join(log);
      post(chat, "hana", "hi");
    } catch (const FileError&) {
      code = 1;
    }
    // Also said after a FileError, so this word alone does not prove that the post was written;
    // the exit code does.
    say('p');
    ::_exit(code);
  }
  // The negation quiets the compiler's warning about an unused result. A failed write reaches the
  // parent as a word that never comes.
  void say(char word) { (void)!::write(said_[1], &word, 1); }

  int go_[2] = {-1, -1};
  int said_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(CountDownAndReset, AJoinAndPostAfterTheCountReachesZeroIsNotWiped) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  const std::string log = dir.file("log.txt");
  write_bytes(chat, "A\r\n");
  write_bytes(log, "1\r\n");
  // Forked before the count-down starts, so the child inherits no descriptor that the rule opens
  // on the room's files.
  JoiningCopy other(chat, log);
  char posted_before_reset = 0;
  // The callback runs between the two steps under test, with the new count already in the log and
  // the chat file not yet reset.
  const std::int32_t count = count_down_and_reset(chat, log, [&](std::int32_t written) {
    EXPECT_EQ(written, 0);
    EXPECT_EQ(read_bytes(log), "0\r\n");
    // The count is 0 and the reset has not run: the other copy tries to join and post now.
    other.go();
    EXPECT_EQ(other.next_word(5000), 'j');
    // Silence is the expected result here: for 300 ms after 'j' no 'p' may come, because the copy
    // must not get through while the reset is pending. The check has to stay inside the callback,
    // since the copy is free to go on once the rule returns.
    posted_before_reset = other.next_word(300);
  });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(posted_before_reset, 0) << "the other copy joined and posted before the reset";
  EXPECT_EQ(other.next_word(5000), 'p');
  EXPECT_EQ(other.exit_code(), 0);
  // The order can be read from the bytes: the post lies on top of the banner, so it came after the
  // reset, and the log went from 0 to 1 by the join. Had the reset come last, the banner would
  // stand alone.
  EXPECT_EQ(read_bytes(chat), "hana >hi\r\n" + kBanner + "\r\n");
  EXPECT_EQ(read_bytes(log), "1\r\n");
}

TEST(ReadCount, ReadsLineZero) {
  TempDir dir;
  write_bytes(dir.file("log.txt"), " 12\r\nignored\r\n");
  EXPECT_EQ(read_count(dir.file("log.txt")), 12);
}

TEST(PrependLine, AnErrorFromTheCallerLeavesTheFileUntouched) {
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  write_bytes(chat, "A\r\n");
  std::string seen;
  // The callback receives the file's present lines and would normally return the line to put on
  // top. Throwing from it must leave the prepend before anything is saved, and the exception must
  // arrive with its own type.
  EXPECT_THROW(prepend_line(chat,
                            [&](const LineList& transcript) -> std::string {
                              seen = transcript.text();
                              throw EStringListError(1);
                            }),
               EStringListError);
  // Shows that the callback did run on the file's content, so the unchanged file below is not the
  // result of an earlier failure.
  EXPECT_EQ(seen, "A\r\n");
  EXPECT_EQ(read_bytes(chat), "A\r\n");
}

}  // namespace
}  // namespace velodi
