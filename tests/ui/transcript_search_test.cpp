// The search through the transcript's lines: going through the room's text for the bytes a
// needle may stand in finds, line for line, what decoding every line and counting finds, in
// rooms of ASCII, UTF-8 and code page 932 lines, with NUL bytes and every form of line end.
#include <gtest/gtest.h>

#include <QString>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "line_list.h"
#include "needle_bytes.h"
#include "room_text.h"
#include "text_match.h"
#include "transcript_search.h"

namespace velodi::test {
namespace {

using ui::NeedleBytes;
using ui::TranscriptSearch;

std::string cp932(const char* utf8) { return encode_text(utf8, TextEncoding::cp932); }

// What a search found: each line with matches and its count, and whether it stopped at its most.
struct Found {
  std::vector<std::pair<std::size_t, std::uint32_t>> hits;
  bool capped = false;
  bool operator==(const Found& o) const { return hits == o.hits && capped == o.capped; }
};

void PrintTo(const Found& f, std::ostream* os) {
  *os << f.hits.size() << " lines" << (f.capped ? " (capped)" : "") << ":";
  for (std::size_t k = 0; k < f.hits.size() && k < 20; ++k) *os << " " << f.hits[k].first << "x" << f.hits[k].second;
}

// The search as the find bar runs it, on its thread, until its last report.
Found searched(const LineList& lines, TextEncoding room, const QString& needle) {
  std::mutex mutex;
  std::condition_variable done;
  Found found;
  bool finished = false;
  TranscriptSearch search([&](TranscriptSearch::Report report) {
    const std::lock_guard lock(mutex);
    for (const auto& hit : report.hits) found.hits.emplace_back(hit.line, hit.count);
    if (report.done) {
      found.capped = report.capped;
      finished = true;
      done.notify_one();
    }
  });
  search.start(1, lines, room, needle);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return finished; }));
  return found;
}

// Every line decoded and counted, one after the other.
Found decoded(const LineList& lines, TextEncoding room, const QString& needle) {
  Found found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const std::uint32_t n = TranscriptSearch::count_in(lines.item(i), room, needle); n > 0) {
      found.hits.emplace_back(i, n);
      if (found.hits.size() == TranscriptSearch::kMostLinesFound) {
        found.capped = i + 1 < lines.size();  // older lines may hold more
        break;
      }
    }
  }
  return found;
}

struct Room {
  const char* name;
  std::string bytes;
};

std::vector<Room> rooms() {
  std::vector<Room> r;
  r.push_back({"ascii", "hana >The BUILD is green\r\njiro >build, Build,BUILD\r\nx >nothing here\r\n\r\n"});
  r.push_back({"utf8", "佐藤 >会議は3時から\r\n佐藤 >会議室はどこ？ ｂｕｉｌｄ の件\r\njiro >らんち　ランチ ﾗﾝﾁ\r\n"
                       "mike >café CAFÉ Straße ſtraße µ μ Μ\r\nx >𠮷野家 ａＡａ\r\n"});
  r.push_back({"cp932", cp932("佐藤 >会議は3時から") + "\r\n" + cp932("佐藤 >会議室はどこ？ ｂｕｉｌｄ の件") + "\r\n" +
                            cp932("jiro >ア イ ｱｲ らんち　ﾗﾝﾁ") + "\r\n" + cp932("bob >Ａ ａ A a ＢＵＩＬＤ") +
                            "\r\n" + cp932("~ \\ ① ¬") + "\r\n"});
  // Lines of both encodings in one room, and lines that both read (CF B2 C5 BD) or neither.
  r.push_back({"mixed", "hana >build 会議\r\n" + cp932("taro >会議 build") + "\r\n\xCF\xB2\xC5\xBD build\r\n" +
                            "\xFF\xFE build \x80 a\xE4\xBC\r\n" + cp932("ｱ") + "a\xE3\x81\r\nplain ascii a\r\n"});
  // Everything from the NUL on is no line, even where the needle stands in it.
  r.push_back({"nul", std::string("a >build\r\nb >x\0build after the nul\r\nc >build\r\n", 46)});
  r.push_back({"line_ends", "a >build\nb >BUILD\rc >Build\n\rd >ＢＵＩＬＤ\r\n\r\n\ne >build"});
  // A word cut by a line's end, in either width; widths and cases mixed in one word; a room's
  // last bytes a form.
  r.push_back({"split_widths", "a >ｂｕｉ\r\nｌｄ >x\r\nb >bu\r\nild\r\nc >ｂuｉLｄ ＢＵＩld\r\n"
                               "d >ｇＲｅEｎhｏＵｓE ｇｒｅｅｎ\r\ne >？？ｌｄ ＧＲＥＥＮ？\r\nｂｕｉｌｄ\r\n"});
  // The same in code page 932, where a trail byte may look like a lead byte or like ASCII: ≠ is
  // 81 82 and ｂ is 82 82, so "≠ｂ" holds ｂ's code one byte early too; ソ and 表 end in 5C (\).
  r.push_back({"cp932_trails", cp932("e >ｂｕｉ") + "\r\n" + cp932("ｌｄ") + "\r\n" + cp932("f >≠ｂｕｉｌｄ≠ソ表ｂ") + "\r\n" +
                                   cp932("g >ｂuｉLｄ ＢＵＩＬＤ") + "\r\n" + "h >\x81\x82\x82\x82\x82\x82\x82\xFC\r\n" +
                                   cp932("ｇＲｅEｎhｏＵｓE") + "\r\n" + cp932("ｂ") + "\r\n"});
  // Lines past the stretches the search looks at the clock between (256 KiB), a match in some
  // of them, some right at a stretch's edge.
  std::string big;
  for (int i = 0; big.size() < 700 * 1024; ++i) {
    if (i % 997 == 0) {
      big += "hana >会議 build " + std::to_string(i) + "\r\n";
    } else if (i % 1409 == 0) {
      big += cp932("jiro >会議室 ａ") + "\r\n";
    } else {
      big += "jiro >message " + std::to_string(i) + " of the day, nothing\r\n";
    }
    if (big.size() % (256 * 1024) < 64) big += "build at an edge\r\n";
  }
  r.push_back({"large", big});
  return r;
}

const char* const kNeedles[] = {"build", "ＢＵＩＬＤ", "会議", "会議室", "3時", "ランチ", "ﾗﾝﾁ", "ｱ", "ア", "a", "A",
                                "é", "straße", "s", "μ", " ", "？", "~", "\\", "①", "¬", "𠮷", "Ｂuｉld", "\uFFFD",
                                "nothing", "message 1", "e >", "ｂｕｉｌｄ", "ｂＵiｌD", "ｌｄ", "ｇｒｅｅｎｈｏｕｓｅ",
                                "ＧＲＥＥＮ？", "≠", "ｂ", "ｂｂ", "ソ", "表ｂ"};

TEST(TranscriptSearch, FindsInTheTextWhatDecodingEveryLineFinds) {
  for (const Room& room : rooms()) {
    const LineList lines = LineList::from_bytes(std::string(room.bytes));
    ASSERT_TRUE(lines.items_are_lines());
    for (const TextEncoding encoding : {TextEncoding::utf8, TextEncoding::cp932}) {
      for (const char* n : kNeedles) {
        const QString needle = ui::folded(QString::fromUtf8(n));
        EXPECT_EQ(searched(lines, encoding, needle), decoded(lines, encoding, needle))
            << room.name << (encoding == TextEncoding::cp932 ? " (cp932 room)" : " (utf8 room)") << ", needle " << n;
      }
    }
  }
}

TEST(TranscriptSearch, KeepsItsMostLinesAndSaysThereAreMore) {
  struct Case {
    const char* name;
    std::size_t matching;  // lines "a", then one "b" line
  } const cases[] = {{"fewer", TranscriptSearch::kMostLinesFound - 1},
                     {"exactly", TranscriptSearch::kMostLinesFound},
                     {"more", TranscriptSearch::kMostLinesFound + 5}};
  for (const Case& c : cases) {
    std::string room;
    for (std::size_t i = 0; i < c.matching; ++i) room += "a\r\n";
    room += "b\r\n";
    const LineList lines = LineList::from_bytes(std::move(room));
    for (const char* n : {"a", "b"}) {
      const QString needle = QString::fromUtf8(n);
      EXPECT_EQ(searched(lines, TextEncoding::utf8, needle), decoded(lines, TextEncoding::utf8, needle))
          << c.name << ", needle " << n;
    }
  }
}

TEST(TranscriptSearch, LinesAddedWithBreaksInThemAreSearchedOneByOne) {
  LineList lines;
  lines.add("hana >build\r\nstill the first item");
  lines.add("jiro >build");
  ASSERT_FALSE(lines.items_are_lines());
  const Found found = searched(lines, TextEncoding::utf8, "build");
  EXPECT_EQ(found, decoded(lines, TextEncoding::utf8, "build"));
  EXPECT_EQ(found.hits.size(), 2u);
}

TEST(NeedleBytes, TakesTheNeedlesThatBytesCanTell) {
  struct Case {
    QString needle;
    bool taken;
  } const cases[] = {{"build", true},           {QStringLiteral("会議"), true}, {QStringLiteral("𠮷"), true},
                     {QStringLiteral("ｱ"), true}, {"", false},                 {QStringLiteral("a\uFFFD"), false},
                     {"a\nb", false},            {"a\rb", false},             {QString(QChar(0xD842)), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(NeedleBytes::of(ui::folded(c.needle)).has_value(), c.taken) << c.needle.toStdString();
  }
}

TEST(NeedleBytes, OnlyLinesHoldingTheNeedlesBytesAreLookedAt) {
  // The places given are in the lines that may match, in order, and only there; a line that
  // holds the characters apart, or in another order, is passed over.
  const std::string text = "jiro >bu ild\r\nhana >BUILD\r\n" + cp932("taro >ｂｕｉｌｄ") + "\r\nx >dliub\r\nbob >ｂuild\r\n";
  auto bytes = NeedleBytes::of("build");
  ASSERT_TRUE(bytes);
  bytes->choose_anchor(text);
  std::vector<std::size_t> lines;
  for (std::size_t at = bytes->next_candidate(text, 0, text.size()); at != std::string::npos;
       at = bytes->next_candidate(text, text.find('\n', at) + 1, text.size())) {
    lines.push_back(NeedleBytes::count_breaks(std::string_view(text).substr(0, at)));
  }
  EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 4}));
}

TEST(NeedleBytes, FindsAFormThatRunsPastTheEndOfAStretch) {
  // A search goes through the text a stretch at a time: a form that starts before a stretch's
  // end and goes on past it (the pair looked for may lie past it) is found as when the text is
  // gone through at once, wherever the stretch ends, and found once.
  struct Case {
    const char* name;
    std::string line;  // the needle's one line, between two lines without it
    const char* needle;
  } const cases[] = {
      {"full-width, UTF-8", "hana >ｂｕｉｌｄ", "build"},
      {"mixed widths, UTF-8", "hana >ｂuｉLｄ", "build"},
      {"full-width, code page 932", cp932("hana >ｂｕｉｌｄ"), "build"},
      {"after a code page 932 trail byte", cp932("hana >≠ｂｕｉｌｄ"), "build"},
      {"four bytes, UTF-8", "hana >𠮷𠮷", "𠮷𠮷"},
      {"last in the text", "ｂｕｉｌｄ", "build"},
  };
  for (const Case& c : cases) {
    const std::string text = "jiro >before\r\n" + c.line + "\r\nx >after\r\n";
    auto bytes = NeedleBytes::of(ui::folded(QString::fromUtf8(c.needle)));
    ASSERT_TRUE(bytes) << c.name;
    bytes->choose_anchor(text);
    const std::size_t begin = text.find("\r\n") + 2;
    for (std::size_t split = begin; split <= begin + c.line.size(); ++split) {
      std::vector<std::size_t> found;
      std::size_t from = 0;
      for (const std::size_t to : {split, text.size()}) {
        while (from < to) {
          const std::size_t at = bytes->next_candidate(text, from, to);
          if (at == std::string::npos) {
            from = to;
            break;
          }
          EXPECT_TRUE(at >= from && at < to) << c.name << ", split at " << split;
          found.push_back(NeedleBytes::count_breaks(std::string_view(text).substr(0, at)));
          from = text.find('\n', at) + 1;
        }
      }
      EXPECT_EQ(found, std::vector<std::size_t>{1}) << c.name << ", split at " << split;
    }
  }
}

TEST(NeedleBytes, CountsTheBreaksOfAText) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += i % 3 == 0 ? "\r\n" : "ab\n";
  EXPECT_EQ(NeedleBytes::count_breaks(text), 5000u);
  EXPECT_EQ(NeedleBytes::count_breaks(std::string_view(text).substr(1, 7)), 3u);  // "\nab\nab\n"
  EXPECT_EQ(NeedleBytes::count_breaks(""), 0u);
}

}  // namespace
}  // namespace velodi::test
