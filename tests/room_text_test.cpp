// The text of a room: lines shown by their own encoding, the room's encoding found from its
// newest non-ASCII line, and the lines this copy writes encoded into it. Code page 932 bytes
// are written out as hex.
#include "room_text.h"

#include <gtest/gtest.h>

#include "errors.h"
#include "room.h"

namespace velodi {
namespace {

using enum TextEncoding;

// One row of the display table. The bytes are raw file content, and what is streamed into the
// expectation so that a failure names its row. In a row's hex strings an escape takes in every hex
// digit that follows it, so text starting with 0-9 or a-f after one needs a separate literal.
struct ShownCase {
  const char* what;
  std::string bytes;
  std::string shown;  // UTF-8
};

// No room is given here, so the bytes alone decide: UTF-8 is taken if they are valid UTF-8, else
// code page 932 if they are valid there. Bytes that neither reads keep their readable part, and
// what cannot be read becomes U+FFFD.
TEST(RoomText, EachLineIsShownByItsOwnEncoding) {
  const ShownCase cases[] = {
      {"ascii", "taro >hello", "taro >hello"},
      {"utf8", "太郎 >こんにちは〜", "太郎 >こんにちは〜"},
      {"cp932", "\x91\xbe\x98\x59 >\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd", "太郎 >こんにちは"},
      {"cp932 half-width katakana", "\xb6\xc0\xb6\xc5 \xa1", "ｶﾀｶﾅ ｡"},
      {"cp932 nec row 13", "\x87\x40\x87\x90\x87\x54", "①≒Ⅰ"},
      {"cp932 nec-selected ibm extension", "\xed\x40", "纊"},
      {"cp932 ibm extension", "\xfa\x5c\xfa\x40\xfa\x55", "纊ⅰ￤"},
      {"cp932 as windows decodes its look-alikes", "\x81\x60\x81\x61\x81\x7c\x81\x91\x81\x5c", "～∥－￠―"},
      {"cp932 ascii part keeps backslash and tilde", "C:\\\x93\xfa\x96\x7b~", "C:\\日本~"},
      {"invalid in both: latin-1", "caf\xe9", "caf\xef\xbf\xbd"},
      {"invalid in both: cp932 cut after its lead byte", "\x82\xa0\x82", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"invalid in both: bytes cp932 leaves out", "a\x80 b\xa0 c\xfd", "a\xef\xbf\xbd b\xef\xbf\xbd c\xef\xbf\xbd"},
      {"invalid in both: utf8 with a surrogate", "x\xed\xa0\x80y", "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy"},
      {"invalid in both: utf8 cut short", "日\xe6", "日\xef\xbf\xbd"},
      {"utf8 cut short that is valid cp932 shows as cp932", "\xe3\x81", "縺"},
      {"valid in both counts as utf8", "\xc3\xa9", "é"},
  };
  for (const auto& c : cases) {
    // E3 81 is a UTF-8 sequence short of its third byte, so it falls to code page 932, where the
    // two bytes are one kanji. C3 A9 reads both as é and as two half-width katakana, and the tie
    // goes to UTF-8.
    EXPECT_EQ(screen_text(c.bytes), c.shown) << c.what;
  }
}

struct RoomCase {
  const char* what;
  std::string chat;  // the chat file's bytes
  // The answer expected when no line is read by exactly one encoding, as in an empty file.
  TextEncoding fallback;
  TextEncoding room;
};

// The newest line is at the top of a chat file, so the first deciding line from the top wins and
// older ones below it have no say.
TEST(RoomText, TheNewestLineOnlyOneEncodingReadsDecidesTheRoomsEncoding) {
  const std::string kBanner = "--Velodi2 ChatSystem--\r\n";
  const std::string kCp932Line = "\x89\xd4\x8e\x71 >\x82\xcd\x82\xa2\r\n";  // 花子 >はい
  // Not readable as code page 932: 郎 ends in 8E, a lead byte there, and the space (20) after it
  // cannot be a trail byte.
  const std::string kUtf8Line = "太郎 >はい\r\n";
  const std::string kAmbiguousLine = "taro >\xcf\xb2\xc5\xbd\r\n";
  // Wherever a line decides, the fallback is the opposite of the expected encoding, so merely
  // returning the fallback would fail those rows.
  const RoomCase cases[] = {
      {"banner only, default utf8", kBanner, utf8, utf8},
      {"banner only, default cp932", kBanner, cp932, cp932},
      {"empty file", "", cp932, cp932},
      {"cp932 room", kCp932Line + kBanner, utf8, cp932},
      {"utf8 room", kUtf8Line + kBanner, cp932, utf8},
      {"utf8 newest over older cp932", kUtf8Line + kCp932Line + kCp932Line, cp932, utf8},
      {"cp932 newest over older utf8", kCp932Line + kUtf8Line, utf8, cp932},
      {"ascii lines above a cp932 line", "a >hi\r\n\r\nb >ok\r\n" + kCp932Line + kUtf8Line, utf8, cp932},
      {"ascii lines above a utf8 line", "a >hi\r\nb >ok\r\n" + kUtf8Line + kCp932Line, cp932, utf8},
      {"a high byte late in a long ascii line", std::string(100, 'x') + "\x82\xa0\r\n", utf8, cp932},
      {"a line invalid in both is passed over", "caf\xe9\r\n" + kCp932Line, utf8, cp932},
      {"a line invalid in both is passed over, default cp932", "caf\xe9\r\n" + kUtf8Line, cp932, utf8},
      {"only lines invalid in both", "caf\xe9\r\n", cp932, cp932},
      // Half-width katakana from Windows that also reads as UTF-8 (taro >ﾏｲﾅｽ, CF B2 C5 BD)
      // decides nothing: the next line that only one encoding reads does.
      {"a line both read, over a cp932 line", kAmbiguousLine + kCp932Line, utf8, cp932},
      {"a line both read, over a utf8 line", kAmbiguousLine + kUtf8Line, cp932, utf8},
      {"a line both read, alone", kAmbiguousLine + kBanner, cp932, cp932},
      {"a line both read, alone, default utf8", kAmbiguousLine + kBanner, utf8, utf8},
  };
  for (const auto& c : cases) {
    // The cases are const, so the bytes are copied first and the copy is moved into the list.
    std::string bytes = c.chat;
    EXPECT_EQ(room_encoding(LineList::from_bytes(std::move(bytes)), c.fallback), c.room) << c.what;
  }
}

// A line that both encodings read is shown in the room's encoding; one that only one reads, in
// that one, whatever the room.
TEST(RoomText, ALineBothEncodingsReadIsShownInTheRoomsEncoding) {
  const struct {
    const char* what;
    std::string bytes;
    TextEncoding room;
    // The encoding expected to be chosen. ASCII gives the room's own, while a line neither
    // encoding reads gives utf8 even in a cp932 room.
    TextEncoding shown_in;
    std::string shown;
  } cases[] = {
      {"half-width katakana in a cp932 room", "taro >\xcf\xb2\xc5\xbd", cp932, cp932, "taro >ﾏｲﾅｽ"},
      {"the same bytes in a utf8 room", "taro >\xcf\xb2\xc5\xbd", utf8, utf8, "taro >ϲŽ"},
      {"utf8 only, in a cp932 room", "太郎", cp932, utf8, "太郎"},
      {"cp932 only, in a utf8 room", "\x91\xbe\x98\x59", utf8, cp932, "太郎"},
      {"neither, in a cp932 room", "caf\xe9", cp932, utf8, "caf\ufffd"},
      {"ascii", "taro >hi", cp932, cp932, "taro >hi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_encoding(c.bytes, c.room), c.shown_in) << c.what;
    // Passing the room changes only how a tie is settled: CF B2 C5 BD is four katakana in a cp932
    // room and two letters in a utf8 one.
    EXPECT_EQ(screen_text(c.bytes, c.room), c.shown) << c.what;
  }
  // No single encoding can be named for bytes that both read, so the answer is empty and the
  // caller has to settle it by the room.
  EXPECT_EQ(sole_encoding_of("taro >\xcf\xb2\xc5\xbd"), std::nullopt);
  EXPECT_EQ(sole_encoding_of("\x91\xbe\x98\x59"), cp932);
  EXPECT_EQ(sole_encoding_of("太郎"), utf8);
}

struct EncodeCase {
  const char* what;
  std::string text;  // UTF-8
  // In the loop below c.cp932 is this field, while a bare cp932 is the encoding.
  std::string cp932;
};

// Several characters share one code, so writing does not always round-trip: U+301C goes out as 81
// 60, which is shown as U+FF5E. Likewise the yen sign becomes the single byte 5C, which is shown
// as a backslash.
TEST(RoomText, LookAlikesAreWrittenAsTheCharacterAWindowsReaderSees) {
  const EncodeCase cases[] = {
      {"U+301C wave dash", "\u301c", "\x81\x60"},
      {"U+FF5E fullwidth tilde", "\uff5e", "\x81\x60"},
      {"U+2016 double vertical line", "\u2016", "\x81\x61"},
      {"U+2225 parallel to", "\u2225", "\x81\x61"},
      {"U+2212 minus sign", "\u2212", "\x81\x7c"},
      {"U+FF0D fullwidth hyphen-minus", "\uff0d", "\x81\x7c"},
      {"U+00A2 cent sign", "\u00a2", "\x81\x91"},
      {"U+FFE0 fullwidth cent sign", "\uffe0", "\x81\x91"},
      {"U+00A3 pound sign", "\u00a3", "\x81\x92"},
      {"U+FFE1 fullwidth pound sign", "\uffe1", "\x81\x92"},
      {"U+00AC not sign", "\u00ac", "\x81\xca"},
      {"U+FFE2 fullwidth not sign", "\uffe2", "\x81\xca"},
      {"U+2014 em dash", "\u2014", "\x81\x5c"},
      {"U+2015 horizontal bar", "\u2015", "\x81\x5c"},
      {"U+00A5 yen sign", "\u00a5", "\x5c"},
      {"U+203E overline", "\u203e", "\x7e"},
      {"U+FFE4 fullwidth broken bar", "\uffe4", "\xfa\x55"},
      {"U+7E8A in the ibm extension, as windows writes it", "纊", "\xfa\x5c"},
      {"nec row 13", "①Ⅰ", "\x87\x40\x87\x54"},
      {"small roman numeral in the ibm extension", "ⅰ", "\xfa\x40"},
      {"half-width katakana", "ｶﾀｶﾅ", "\xb6\xc0\xb6\xc5"},
      {"a sentence", "こんにちは〜 hi", "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\x81\x60 hi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_text(c.text, cp932), c.cp932) << c.what;
    // In a utf8 room the text must come back unchanged, so look-alikes may be folded together only
    // for code page 932.
    EXPECT_EQ(encode_text(c.text, utf8), c.text) << c.what;
  }
}

struct RefusedCase {
  const char* what;
  std::string text;
  // The first character of the text that cannot be encoded, whole and in UTF-8, as the message
  // ends with it.
  std::string character;
};

// Only some look-alikes are folded: U+00A6 is refused although its fullwidth form U+FFE4 can be
// written as FA 55.
TEST(RoomText, ACharacterCodePage932HasNoPlaceForIsRefusedByName) {
  const RefusedCase cases[] = {
      {"emoji", "smile \U0001F600", "\U0001F600"},
      {"the first of two", "a\U0001F600b\U0001F601", "\U0001F600"},
      {"latin letter", "caf\u00e9", "\u00e9"},
      {"U+00A6 broken bar", "\u00a6", "\u00a6"},
      {"hangul after japanese", "日本\ud55c", "\ud55c"},
  };
  for (const auto& c : cases) {
    // Caught by hand, not with EXPECT_THROW, because the message has to be compared too.
    try {
      encode_text(c.text, cp932);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const EEncodingError& e) {
      EXPECT_EQ(std::string(e.what()), "この文字はチャットファイルの文字コードでは書けません: " + c.character) << c.what;
    }
    EXPECT_EQ(encode_text(c.text, utf8), c.text) << c.what;  // UTF-8 holds every character
  }
}

// Shared by the tests of recode and recode_name, which differ in what they do with a character the
// target cannot hold.
struct RecodeCase {
  const char* what;
  std::string bytes;
  TextEncoding to;
  std::string written;
};

// Bytes already in the target encoding must not be decoded and encoded again: ED 40 is shown as 纊,
// but 纊 is written as FA 5C, so a round trip would change the name's bytes. Bytes that neither
// encoding reads are passed on as they are.
TEST(RoomText, BytesFromAFileAreRecodedOnlyWhenInTheOtherEncoding) {
  const RecodeCase cases[] = {
      {"cp932 name into a utf8 room", "\x91\xbe\x98\x59", utf8, "太郎"},
      {"cp932 name into a cp932 room, byte for byte", "\x91\xbe\x98\x59\xed\x40", cp932, "\x91\xbe\x98\x59\xed\x40"},
      {"utf8 name into a cp932 room", "太郎", cp932, "\x91\xbe\x98\x59"},
      {"utf8 name into a utf8 room", "太郎", utf8, "太郎"},
      {"ascii name", "taro", cp932, "taro"},
      {"invalid in both, kept", "caf\xe9", cp932, "caf\xe9"},
      {"invalid in both, kept in utf8 too", "caf\xe9", utf8, "caf\xe9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recode(c.bytes, c.to), c.written) << c.what;
  }
}

// The name may come in either encoding, while the typed text is UTF-8. Both are brought into the
// room's encoding, and the line is returned without its line end.
TEST(RoomText, OwnLinesAreWrittenInTheRoomsEncoding) {
  EXPECT_EQ(entry_line("\x91\xbe\x98\x59", "元気?", utf8), "太郎 >元気?");
  EXPECT_EQ(entry_line("太郎", "元気?", cp932), "\x91\xbe\x98\x59 >\x8c\xb3\x8b\x43?");
  EXPECT_EQ(leave_line("太郎", cp932), "\x91\xbe\x98\x59\x82\xb3\x82\xf1\x82\xaa\x91\xde\x8e\xba\x82\xb5\x82\xdc\x82\xb5\x82\xbd");
  EXPECT_EQ(leave_line("\x91\xbe\x98\x59", utf8), "太郎さんが退室しました");
  // The name is plain ASCII here, so the refusal can only come from the typed text.
  EXPECT_THROW(entry_line("taro", "\U0001F600", cp932), EEncodingError);
}

// A handle name is the user's own setting, written in every line this copy writes: a character
// of it that the room's encoding cannot hold becomes "?", so neither a post nor the leave is
// refused for it (the typed text still is).
TEST(RoomText, AHandleNameCharacterTheRoomCannotHoldIsWrittenAsAQuestionMark) {
  // One "?" stands for each character, not for each of its UTF-8 bytes: two emoji of four bytes
  // each between 太 and 郎 give 91 BE, two question marks, then 98 59.
  const RecodeCase cases[] = {
      {"emoji at the end", "taro\U0001F600", cp932, "taro?"},
      {"two in a row, between kanji", "太\U0001F600\U0001F431郎", cp932, "\x91\xbe??\x98\x59"},
      {"a name that is only one", "\U0001F600", cp932, "?"},
      {"utf8 room keeps it", "taro\U0001F600", utf8, "taro\U0001F600"},
      {"cp932 name into a cp932 room, byte for byte", "\x91\xbe\x98\x59", cp932, "\x91\xbe\x98\x59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recode_name(c.bytes, c.to), c.written) << c.what;
  }
  // The same replacement has to reach the whole lines, as leave_line and entry_line take the name
  // as it was set.
  EXPECT_EQ(leave_line("taro\U0001F600", cp932), "taro?\x82\xb3\x82\xf1\x82\xaa\x91\xde\x8e\xba\x82\xb5\x82\xdc\x82\xb5\x82\xbd");
  EXPECT_EQ(entry_line("taro\U0001F600", "hi", cp932), "taro? >hi");
}

// The bytes of a handle name as set.dat holds them, by which encodings read them, written into
// rooms of either encoding. Half-width katakana saved by a Windows copy (ﾏｲﾅｽ, CF B2 C5 BD) also
// read as UTF-8 (ϲŽ), which code page 932 has no place for: they are a code page 932 name and
// are kept, not written as "??".
TEST(RoomText, HandleNameBytesAreWrittenByWhichEncodingsReadThem) {
  const std::string katakana = "\xcf\xb2\xc5\xbd";
  // Typed as UTF-8, ﾏｲﾅｽ is converted to the four bytes of katakana. Those four bytes given as the
  // name are left alone for either target, so in a utf8 room they read as ϲŽ.
  const RecodeCase cases[] = {
      {"ascii into cp932", "taro", cp932, "taro"},
      {"ascii into utf8", "taro", utf8, "taro"},
      {"cp932 only into cp932", "\x91\xbe\x98\x59", cp932, "\x91\xbe\x98\x59"},
      {"cp932 only into utf8", "\x91\xbe\x98\x59", utf8, "太郎"},
      {"utf8 only into cp932", "太郎", cp932, "\x91\xbe\x98\x59"},
      {"utf8 only into utf8", "太郎", utf8, "太郎"},
      {"utf8 katakana into cp932", "ﾏｲﾅｽ", cp932, katakana},
      {"valid in both into cp932, kept", katakana, cp932, katakana},
      {"valid in both into utf8, kept", katakana, utf8, katakana},
      {"valid in both with ascii around it into cp932", "[" + katakana + "]", cp932, "[" + katakana + "]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recode_name(c.bytes, c.to), c.written) << c.what;
  }
  EXPECT_EQ(entry_line(katakana, "hi", cp932), katakana + " >hi");
  // The name takes the first four bytes of the line, and the fixed leave text follows it.
  EXPECT_EQ(leave_line(katakana, cp932).substr(0, 4), katakana);
}

}  // namespace
}  // namespace velodi
