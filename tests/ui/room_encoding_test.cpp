// Rooms shared with copies on Windows: a Linux copy shows their code page 932 lines, writes its
// own lines (posts and the leave line) in the room's encoding, and refuses a character that
// encoding has no place for. Code page 932 bytes are written out as hex.
#include <QLineEdit>

#include "command_line.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

using enum TextEncoding;

const std::string kBanner = "--Velodi2 ChatSystem--\r\n";
// A line from a copy on Windows, 花子 >はい, and the same line from a copy here.
const std::string kCp932Line = "\x89\xd4\x8e\x71 >\x82\xcd\x82\xa2\r\n";
const std::string kUtf8Line = "花子 >はい\r\n";
// ﾏｲﾅｽ from a copy on Windows: half-width katakana that also read as UTF-8 (ϲŽ).
const std::string kAmbiguousLine = "hana >\xcf\xb2\xc5\xbd\r\n";
// What the user here types: the wave dash is what an input method here gives for 〜.
const QString kTyped = QStringLiteral("こんにちは\u301c");

// 太郎 >こんにちは〜 and 太郎さんが退室しました in each encoding.
const std::string kCp932Entry = "\x91\xbe\x98\x59 >\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\x81\x60";
const std::string kUtf8Entry = "太郎 >こんにちは\u301c";
const std::string kCp932Leave = "\x91\xbe\x98\x59\x82\xb3\x82\xf1\x82\xaa\x91\xde\x8e\xba\x82\xb5\x82\xdc\x82\xb5\x82\xbd";
const std::string kUtf8Leave = "太郎さんが退室しました";

struct WriteCase {
  const char* name;
  std::string chat;  // the chat file before the post
  TextEncoding default_encoding;
  std::string handle;  // as set.dat holds it
  std::string entry;   // the entry line written
  std::string leave;   // the leave line written after it
  std::string shown;   // the entry line as this copy (and a copy on Windows) shows it
};

class OwnLines : public ProgramTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(OwnLines, AreWrittenInTheRoomsEncodingAndTheRestIsKeptByteForByte) {
  const WriteCase& c = GetParam();
  write_settings(c.handle);
  write_room(c.chat, "1\r\n");
  const auto window = start(c.default_encoding);
  ASSERT_TRUE(window);
  tick(*window);

  send(*window, kTyped);
  const std::string after_post = c.entry + "\r\n" + c.chat + "\r\n";
  EXPECT_EQ(read_bytes(chat()), after_post);
  EXPECT_EQ(window->Edit1->text(), "");
  tick(*window);
  EXPECT_EQ(shown(*window)[0], c.shown);

  window->show();
  EXPECT_TRUE(window->close());
  EXPECT_EQ(read_bytes(chat()), c.leave + "\r\n" + after_post + "\r\n");
  EXPECT_EQ(read_bytes(log()), "1\r\n");
  EXPECT_TRUE(boxes_.errors.empty());
}

const std::string kCp932Shown = "太郎 >こんにちは\uff5e";  // as Windows decodes 81 60

INSTANTIATE_TEST_SUITE_P(
    Rooms, OwnLines,
    ::testing::Values(
        WriteCase{"cp932_room", kCp932Line + kBanner, utf8, "太郎", kCp932Entry, kCp932Leave, kCp932Shown},
        WriteCase{"utf8_room", kUtf8Line + kBanner, cp932, "太郎", kUtf8Entry, kUtf8Leave, kUtf8Entry},
        WriteCase{"banner_only_room", kBanner, utf8, "太郎", kUtf8Entry, kUtf8Leave, kUtf8Entry},
        WriteCase{"banner_only_room_started_with_cp932", kBanner, cp932, "太郎", kCp932Entry, kCp932Leave,
                  kCp932Shown},
        WriteCase{"utf8_newest_over_older_cp932", kUtf8Line + kCp932Line + kCp932Line, cp932, "太郎", kUtf8Entry,
                  kUtf8Leave, kUtf8Entry},
        WriteCase{"cp932_newest_under_ascii_lines", "bob >hi\r\n" + kCp932Line + kUtf8Line, utf8, "太郎",
                  kCp932Entry, kCp932Leave, kCp932Shown},
        WriteCase{"cp932_handle_name_into_a_utf8_room", kUtf8Line, cp932, "\x91\xbe\x98\x59", kUtf8Entry, kUtf8Leave,
                  kUtf8Entry},
        WriteCase{"cp932_handle_name_into_a_cp932_room", kCp932Line, utf8, "\x91\xbe\x98\x59", kCp932Entry,
                  kCp932Leave, kCp932Shown},
        WriteCase{"newest_line_read_by_both_over_a_cp932_line", kAmbiguousLine + kCp932Line, utf8, "太郎",
                  kCp932Entry, kCp932Leave, kCp932Shown}),
    [](const ::testing::TestParamInfo<WriteCase>& row) { return std::string(row.param.name); });

class CodePage932Room : public ProgramTest {};

TEST_F(CodePage932Room, ShowsTheLinesOfCopiesOnWindows) {
  write_settings();
  // A line each: UTF-8, code page 932 with half-width katakana and the NEC and IBM extensions,
  // and one valid in neither.
  write_room("太郎 >やあ\r\n\x89\xd4\x8e\x71 >\xb6\xc0\xb6\xc5 \x87\x40 \xfa\x5c\r\ncaf\xe9\r\n" + kBanner, "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  tick(*window);
  EXPECT_EQ(shown(*window),
            (std::vector<std::string>{"太郎 >やあ", "花子 >ｶﾀｶﾅ ① 纊", "caf\ufffd", "--Velodi2 ChatSystem--"}));
}

// A line that reads in both encodings is shown in the room's: as Windows shows it in a room of
// Windows copies, as UTF-8 in a room of copies here.
TEST_F(CodePage932Room, ALineBothEncodingsReadIsShownInTheRoomsEncoding) {
  const struct {
    const char* what;
    std::string chat;
    std::string shown;
  } cases[] = {
      {"under a cp932 line", kAmbiguousLine + kCp932Line, "hana >ﾏｲﾅｽ"},
      {"under a utf8 line", kAmbiguousLine + kUtf8Line, "hana >ϲŽ"},
  };
  for (const auto& c : cases) {
    write_settings();
    write_room(c.chat, "1\r\n");
    const auto window = start();
    ASSERT_TRUE(window) << c.what;
    tick(*window);
    EXPECT_EQ(shown(*window).at(0), c.shown) << c.what;
  }
}

TEST_F(CodePage932Room, TypedTextItCannotHoldIsRefusedAndTheRefreshGoesOn) {
  const std::string before = kCp932Line + kBanner;
  write_settings("taro");
  write_room(before, "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  tick(*window);
  window->show();
  send(*window, QStringLiteral("smile \U0001F600"));
  EXPECT_EQ(window->Edit1->text(), QStringLiteral("smile \U0001F600"));
  EXPECT_EQ(boxes_.errors,
            std::vector<std::string>{"この文字はチャットファイルの文字コードでは書けません: \U0001F600."});
  EXPECT_EQ(read_bytes(chat()), before);
  EXPECT_EQ(read_bytes(log()), "2\r\n");
  EXPECT_TRUE(window->timer_running());
  EXPECT_TRUE(window->isVisible());
}

// The handle name is the user's setting, not what they typed: a character of it that the room
// cannot hold is written as "?" in the post and in the leave line, and the window closes.
TEST_F(CodePage932Room, AHandleNameItCannotHoldIsWrittenWithAQuestionMarkAndTheWindowCloses) {
  const std::string before = kCp932Line + kBanner;
  write_settings("taro\U0001F642");
  write_room(before, "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  tick(*window);
  window->show();
  send(*window, QStringLiteral("hi"));
  const std::string after_post = "taro? >hi\r\n" + before + "\r\n";
  EXPECT_EQ(read_bytes(chat()), after_post);
  EXPECT_TRUE(window->close());
  EXPECT_EQ(read_bytes(chat()), "taro?" + kCp932Leave.substr(4) + "\r\n" + after_post + "\r\n");
  EXPECT_EQ(read_bytes(log()), "1\r\n");
  EXPECT_TRUE(boxes_.errors.empty()) << boxes_.errors.front();
  EXPECT_FALSE(window->isVisible());
}

struct OptionsCase {
  const char* what;
  std::vector<std::string> args;
  std::optional<TextEncoding> encoding;  // nothing: a usage error
  std::vector<std::string> left_for_qt;
};

TEST(CommandLine, RoomEncodingOptionIsTakenOutAndTheRestLeftForQt) {
  const OptionsCase cases[] = {
      {"none", {}, utf8, {}},
      {"cp932", {"--room-encoding=cp932"}, cp932, {}},
      {"utf-8", {"--room-encoding=utf-8"}, utf8, {}},
      {"among Qt's options", {"-platform", "offscreen", "--room-encoding=cp932", "-style", "fusion"}, cp932,
       {"-platform", "offscreen", "-style", "fusion"}},
      {"given twice, the last counts", {"--room-encoding=cp932", "--room-encoding=utf-8"}, utf8, {}},
      {"unknown encoding", {"--room-encoding=sjis"}, std::nullopt, {}},
      {"upper case", {"--room-encoding=UTF-8"}, std::nullopt, {}},
      {"empty value", {"--room-encoding="}, std::nullopt, {}},
      {"no value", {"--room-encoding", "cp932"}, std::nullopt, {"cp932"}},
      {"no equals sign", {"--room-encodingcp932"}, std::nullopt, {}},
      {"a wrong one after a right one", {"--room-encoding=cp932", "--room-encoding=932"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    const auto options = take_options(&args);
    const std::optional<TextEncoding> encoding =
        options ? std::optional<TextEncoding>(options->room_encoding) : std::nullopt;
    EXPECT_EQ(encoding, c.encoding) << c.what;
    EXPECT_EQ(args, c.left_for_qt) << c.what;
  }
}

TEST(CommandLine, TheProgramTellsAUsageErrorOnStandardErrorAndExitsWithTwo) {
  const std::vector<std::string> wrong[] = {
      {"--room-encoding=sjis"}, {"--room-encoding"}, {"--room-encoding=cp932", "stray"}, {"--unknown"}};
  for (const auto& args : wrong) {
    std::vector<std::string> argv{VELODI2_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = run(argv);
    EXPECT_EQ(result.exit_code, 2) << args[0];
    // Qt may say something of its own first (a missing runtime folder, say).
    EXPECT_TRUE(result.err.ends_with(std::string(kUsageLine) + "\n")) << args[0] << ": " << result.err;
    EXPECT_EQ(result.out, "") << args[0];
  }
}

}  // namespace
}  // namespace velodi::test
