// Matching in a line's text: a search's folding, this copy's handle name, web addresses.
#include <gtest/gtest.h>

#include <QString>
#include <vector>

#include "text_match.h"

namespace velodi::test {
namespace {

using ui::find_links;
using ui::folded;
using ui::match_positions;
using ui::name_positions;

// One search in one line. The positions are indexes of UTF-16 units in the text as written, which
// works because folding keeps the length: in "Build is GREEN, build!" the second match begins at
// 16, after the sixteen units of "Build is GREEN, ".
struct Search {
  const char* name;
  QString text;
  QString needle;
  std::vector<int> positions;
};

void PrintTo(const Search& s, std::ostream* os) { *os << s.name; }

class SearchMatches : public ::testing::TestWithParam<Search> {};

// Both sides are folded before they are compared, since match_positions and match_count are given
// text that is already folded.
TEST_P(SearchMatches, FoldsTextAndNeedleAlike) {
  const Search& s = GetParam();
  const QString text = folded(s.text);
  // A folding that changed the length would shift every later position away from the characters of
  // the original line.
  EXPECT_EQ(text.size(), s.text.size()) << "one unit for one";
  EXPECT_EQ(match_positions(text, folded(s.needle)), s.positions);
  // The count is worked out by a function of its own and must agree with the list of positions,
  // also where nothing matches.
  EXPECT_EQ(ui::match_count(text, folded(s.needle)), s.positions.size());
}

// Folding joins upper and lower case, accented letters included, and full-width and plain ASCII in
// both directions, but keeps the kinds of kana apart. After a match the search goes on behind it,
// so "aa" in "aaaa" is found at 0 and 2 and not at 1. An empty needle gives no match instead of
// one at each position.
INSTANTIATE_TEST_SUITE_P(
    Texts, SearchMatches,
    ::testing::Values(
        Search{"ascii_any_case", "Build is GREEN, build!", "build", {0, 16}},
        Search{"full_width_ascii_is_ascii", QStringLiteral("ＢＵＩＬＤ done"), "build", {0}},
        Search{"ascii_needle_finds_full_width", "ok", QStringLiteral("ＯＫ"), {0}},
        Search{"ideographic_space_is_a_space", QStringLiteral("a\u3000b"), "a b", {0}},
        Search{"latin_accents_any_case", QStringLiteral("CAFÉ café"), QStringLiteral("café"), {0, 5}},
        Search{"japanese_as_it_stands", QStringLiteral("会議は3時から、会議室で"), QStringLiteral("会議"), {0, 8}},
        Search{"hiragana_is_not_katakana", QStringLiteral("らんち ランチ"), QStringLiteral("ランチ"), {4}},
        Search{"half_width_katakana_is_not_full_width", QStringLiteral("ﾗﾝﾁ"), QStringLiteral("ランチ"), {}},
        Search{"matches_do_not_overlap", "aaaa", "aa", {0, 2}},
        Search{"empty_needle_matches_nothing", "abc", "", {}}),
    [](const ::testing::TestParamInfo<Search>& row) { return std::string(row.param.name); });

// One handle name looked for in one line. Places are UTF-16 indexes of the name's first character:
// in "hana >hi taro, lunch?" the name stands at 9.
struct Naming {
  const char* name;
  QString text;
  QString handle;
  std::vector<int> places;
};

void PrintTo(const Naming& n, std::ostream* os) { *os << n.name; }

class HandleNames : public ::testing::TestWithParam<Naming> {};

// Unlike in the search tests, text and handle go in as written: name_positions has to deal with
// case, width and the spaces around a handle itself.
TEST_P(HandleNames, StandAsAWholeWordOrBetweenJapanese) {
  const Naming& n = GetParam();
  EXPECT_EQ(name_positions(n.text, n.handle), n.places);
}

// What stands beside the name decides. A Latin letter or digit next to a Latin name makes it part
// of a longer word, so "tarot", "kintaro" and "taro2" do not count, while Japanese right after it
// does not get in the way. A Japanese name is found even directly after Latin letters, as in
// "ok佐藤" at 8. For the handle " taro " the place is that of the t, not of a space before it.
INSTANTIATE_TEST_SUITE_P(
    Texts, HandleNames,
    ::testing::Values(
        Naming{"a_word_among_words", "hana >hi taro, lunch?", "taro", {9}},
        Naming{"any_case", "hana >TARO!", "taro", {6}},
        Naming{"at_the_edges", "taro", "taro", {0}},
        Naming{"part_of_a_longer_word", "hana >tarot cards and kintaro", "taro", {}},
        Naming{"before_japanese", QStringLiteral("hana >taroさん、お昼は？"), "taro", {6}},
        Naming{"japanese_name_between_japanese", QStringLiteral("hana >佐藤さんお昼は？"), QStringLiteral("佐藤"), {6}},
        Naming{"japanese_name_beside_latin", QStringLiteral("hana >ok佐藤"), QStringLiteral("佐藤"), {8}},
        Naming{"full_width_name", QStringLiteral("hana >ＴＡＲＯさん"), "taro", {6}},
        Naming{"digits_join_a_word", "hana >taro2 here", "taro", {}},
        Naming{"name_set_with_spaces", "hana >taro", " taro ", {6}},
        Naming{"empty_name", "hana >taro", "", {}}),
    [](const ::testing::TestParamInfo<Naming>& row) { return std::string(row.param.name); });

struct Links {
  const char* name;
  QString text;
  // Each address is expected exactly as written in the line, with its case kept. An empty list
  // means that the line must give no link.
  std::vector<QString> urls;  // the addresses found, in order
};

void PrintTo(const Links& l, std::ostream* os) { *os << l.name; }

class WebAddresses : public ::testing::TestWithParam<Links> {};

TEST_P(WebAddresses, AreFoundWithoutTheSentenceAroundThem) {
  const Links& l = GetParam();
  std::vector<QString> urls;
  for (const ui::Link& link : find_links(l.text)) {
    // Start and length must cut exactly the address out of the line. They count UTF-16 units, so a
    // character such as 𠮷 in the path takes two.
    EXPECT_EQ(l.text.mid(link.start, link.length), link.url);
    urls.push_back(link.url);
  }
  EXPECT_EQ(urls, l.urls);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WebAddresses,
    ::testing::Values(
        Links{"each_scheme",
              "see http://a.example/x https://b.example ftp://c.example/f.txt mailto:d@e.example",
              {"http://a.example/x", "https://b.example", "ftp://c.example/f.txt", "mailto:d@e.example"}},
        Links{"scheme_in_any_case", "HTTPS://A.example/Path", {"HTTPS://A.example/Path"}},
        Links{"sentence_punctuation_left_out", "look at https://a.example/x. Or (https://b.example/y)!",
              {"https://a.example/x", "https://b.example/y"}},
        Links{"brackets_inside_kept", "https://en.example/wiki/A_(b)", {"https://en.example/wiki/A_(b)"}},
        // The host is ASCII: Japanese right after it ends the address.
        Links{"ends_before_japanese_after_the_host", QStringLiteral("資料はhttps://a.example にあります、https://b.exampleです"),
              {"https://a.example", "https://b.example"}},
        // Past the host, an IRI: Japanese words in the path, query and fragment are part of it,
        // also characters beyond the 16-bit range (𠮷).
        Links{"japanese_in_the_path_query_and_fragment",
              QStringLiteral("https://a.example/wiki/東京?語=日本#歴史 https://b.example/𠮷野家/メニュー"),
              {QStringLiteral("https://a.example/wiki/東京?語=日本#歴史"), QStringLiteral("https://b.example/𠮷野家/メニュー")}},
        // Japanese punctuation, brackets and the ideographic space end it as in a sentence.
        Links{"japanese_punctuation_ends_it",
              QStringLiteral("「https://a.example/日本」と（https://b.example/資料）。https://c.example/東京、"
                             "https://d.example/大阪\u3000https://e.example/京都！"),
              {QStringLiteral("https://a.example/日本"), QStringLiteral("https://b.example/資料"),
               QStringLiteral("https://c.example/東京"), QStringLiteral("https://d.example/大阪"),
               QStringLiteral("https://e.example/京都")}},
        Links{"symbols_beyond_ascii_end_it", QStringLiteral("https://a.example/x→y https://b.example/日本★"),
              {"https://a.example/x", QStringLiteral("https://b.example/日本")}},
        Links{"japanese_in_the_host_is_none", QStringLiteral("https://日本.example/ mailto:太郎@example.org"), {}},
        Links{"query_and_fragment", "https://a.example/s?q=1&r=2#top", {"https://a.example/s?q=1&r=2#top"}},
        Links{"nothing_after_the_scheme", "http:// and mailto:nobody and https:///x", {}},
        Links{"inside_a_word", "xhttp://a.example", {}},
        Links{"angle_brackets_end_it", "<https://a.example/>", {"https://a.example/"}},
        Links{"none", QStringLiteral("ただの行"), {}}),
    [](const ::testing::TestParamInfo<Links>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace velodi::test
