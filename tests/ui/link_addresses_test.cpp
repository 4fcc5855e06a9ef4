// Links as the user meets them in the window: what is taken as a link, what a click on it
// opens, what its tooltip shows, and that it is drawn in its own order whatever direction
// controls stand around it.
#include <QApplication>
#include <QColor>
#include <QHelpEvent>
#include <QRect>
#include <QTest>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "line_marks.h"
#include "link_opener.h"
#include "transcript_view.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

// Records the addresses it is asked to open, exactly as the desktop's handler would get them,
// and opens none.
class RecordingOpener final : public desktop::LinkOpener {
 public:
  RecordingOpener() { desktop::use_link_opener(this); }
  ~RecordingOpener() override { desktop::use_link_opener(nullptr); }
  bool open(const QUrl& url) override {
    opened.push_back(url.toString(QUrl::FullyEncoded).toStdString());
    return true;
  }
  std::vector<std::string> opened;
};

struct LinkCase {
  const char* name;
  std::string line;             // the chat line as the chat file holds it
  std::vector<std::string> links;   // the text drawn as links, in order
  std::vector<std::string> opened;  // what a click on each opens, and its tooltip shows
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// The bytes of n copies of a character.
std::string repeated(const std::string& character, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += character;
  return out;
}

const std::string kRightToLeftOverride = "\xE2\x80\xAE";   // U+202E
const std::string kRightToLeftEmbedding = "\xE2\x80\xAB";  // U+202B

class LinkAddresses : public ProgramTest, public ::testing::WithParamInterface<LinkCase> {
 protected:
  RecordingOpener opener_;
};

TEST_P(LinkAddresses, ShowWhatAClickOpens) {
  const LinkCase& c = GetParam();
  const auto window = started_active("hanako >" + c.line + "\r\n");
  ASSERT_TRUE(window);
  ui::TranscriptView& view = *window->Memo1;
  const ui::LineMarks& marks = *window->line_marks();
  const QString text = view.line_text(0);

  // The links under the characters of the line, each once.
  std::vector<ui::LineMarks::LineLink> found;
  std::set<int> starts;
  for (int column = 0; column < text.size(); ++column) {
    const QRect box = view.character_rect(ui::TranscriptView::Place{0, column});
    ASSERT_FALSE(box.isEmpty()) << "column " << column << " is in sight";
    if (const auto link = marks.link_at(box.center()); link && starts.insert(link->link.start).second) {
      found.push_back(*link);
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.link.start < b.link.start; });
  std::vector<std::string> drawn;
  for (const auto& link : found) {
    EXPECT_EQ(text.mid(link.link.start, link.link.length), link.link.url) << "a link is the text it stands on";
    drawn.push_back(link.link.url.toStdString());
  }
  EXPECT_EQ(drawn, c.links);

  for (const auto& link : found) {
    // Every character of it is on it, the last one too.
    for (int column = link.link.start; column < link.link.start + link.link.length; ++column) {
      const auto on = marks.link_at(view.character_rect(ui::TranscriptView::Place{0, column}).center());
      EXPECT_TRUE(on && on->link.start == link.link.start) << "column " << column << " of " << link.link.url.toStdString();
    }
    // Drawn in its own order: each character right after the one before it on its row.
    for (int column = link.link.start; column + 1 < link.link.start + link.link.length; ++column) {
      const QRect here = view.character_rect(ui::TranscriptView::Place{0, column});
      const QRect next = view.character_rect(ui::TranscriptView::Place{0, column + 1});
      if (here.top() != next.top()) continue;  // wrapped onto the next row
      EXPECT_LT(here.left(), next.left()) << "column " << column << " of " << link.link.url.toStdString();
      EXPECT_LE(next.left(), here.left() + here.width()) << "column " << column << " of " << link.link.url.toStdString();
    }
  }

  std::vector<std::string> tips;
  for (const auto& link : found) {
    const QPoint on = view.character_rect(ui::TranscriptView::Place{0, link.link.start}).center();
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, on);
    QHelpEvent hover(QEvent::ToolTip, on, view.mapToGlobal(on));
    QApplication::sendEvent(&view, &hover);
    EXPECT_TRUE(QToolTip::isVisible()) << link.link.url.toStdString();
    tips.push_back(QToolTip::text().toStdString());
  }
  EXPECT_EQ(opener_.opened, c.opened);
  EXPECT_EQ(tips, c.opened);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LinkAddresses,
    ::testing::Values(
        LinkCase{"ordinary", "see https://example.com/a?b=c#d", {"https://example.com/a?b=c#d"}, {"https://example.com/a?b=c#d"}},
        LinkCase{"inside_japanese", "資料はhttps://example.comにあります", {"https://example.com"},
                 {"https://example.com"}},
        // Japanese in the path, query and fragment is part of the link, opened percent-encoded.
        LinkCase{"japanese_in_the_path", "見て https://example.com/日本 と「https://ja.example.org/wiki/東京?語=日本#歴史」",
                 {"https://example.com/日本", "https://ja.example.org/wiki/東京?語=日本#歴史"},
                 {"https://example.com/%E6%97%A5%E6%9C%AC",
                  "https://ja.example.org/wiki/%E6%9D%B1%E4%BA%AC?%E8%AA%9E=%E6%97%A5%E6%9C%AC#%E6%AD%B4%E5%8F%B2"}},
        LinkCase{"direction_control_after_japanese", "https://example.com/資料" + kRightToLeftOverride + "fdp.exe",
                 {"https://example.com/資料"}, {"https://example.com/%E8%B3%87%E6%96%99"}},
        LinkCase{"right_to_left_override_before_it", kRightToLeftOverride + "http://evil.example/#/moc.elgoog//:sptth",
                 {"http://evil.example/#/moc.elgoog//:sptth"}, {"http://evil.example/#/moc.elgoog//:sptth"}},
        LinkCase{"override_nested_past_the_deepest_level",
                 repeated(kRightToLeftEmbedding, 62) + kRightToLeftOverride + "http://evil.example/#/moc.elgoog",
                 {"http://evil.example/#/moc.elgoog"}, {"http://evil.example/#/moc.elgoog"}},
        LinkCase{"direction_controls_end_it",
                 "http://a.example/1" + kRightToLeftOverride + "x http://b.example/2\xE2\x81\xA7y "  // U+2067
                 "http://c.example/3\xE2\x80\x8Fz http://d.example/4\xD8\x9Cw",                      // U+200F, U+061C
                 {"http://a.example/1", "http://b.example/2", "http://c.example/3", "http://d.example/4"},
                 {"http://a.example/1", "http://b.example/2", "http://c.example/3", "http://d.example/4"}},
        // In code page 932, as a Japanese font draws it: http://google.com¥@evil.example/
        LinkCase{"backslash_ends_it", "\x8C\xA9\x82\xC4 http://google.com\\@evil.example/", {"http://google.com"},
                 {"http://google.com"}},
        LinkCase{"user_and_password", "http://user:pass@example.com/ ftp://anonymous:x@example.com/f", {}, {}},
        LinkCase{"user_name", "http://google.com@evil.example/ https://jiro@example.com", {}, {}},
        LinkCase{"encoded_at_in_the_host", "http://google.com%40evil.example/", {}, {}},
        LinkCase{"at_in_the_path", "https://example.com/@jiro", {"https://example.com/@jiro"}, {"https://example.com/@jiro"}},
        LinkCase{"mailto_keeps_the_address", "mailto:taro@example.org?attach=/etc/passwd&body=hi",
                 {"mailto:taro@example.org"}, {"mailto:taro@example.org"}},
        LinkCase{"tooltip_shows_it_encoded", "https://example.com/a^b/100%", {"https://example.com/a^b/100%"},
                 {"https://example.com/a%5Eb/100%25"}}),
    [](const ::testing::TestParamInfo<LinkCase>& row) { return std::string(row.param.name); });

// A link stands out from the ground it is drawn on, light or dark, on a plain line and on a
// named one (the view's base tinted yellow): a contrast ratio of at least 4.5 to 1, and the
// theme's own link colour where that has it already.
TEST(LinkColour, StandsOutFromItsGround) {
  const auto luminance = [](const QColor& c) {
    const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const auto contrast = [&](const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
  };
  struct Case {
    const char* name;
    QColor link;
    QColor ground;
    bool kept;  // the link colour is readable there as it is
  };
  const Case cases[] = {
      {"light theme, plain line", QColor(0, 0, 255), QColor(255, 255, 255), true},
      {"light theme, named line", QColor(0, 0, 255), QColor(255, 242, 178), true},
      {"dark theme, plain line, Qt's default blue", QColor(0, 0, 255), QColor(30, 30, 30), false},
      {"dark theme, named line, Qt's default blue", QColor(0, 0, 255), QColor(97, 84, 21), false},
      {"dark theme, named line, a light blue", QColor(42, 130, 218), QColor(97, 84, 21), false},
      {"dark theme with a link colour of its own", QColor(130, 190, 255), QColor(30, 30, 30), true},
      {"light theme with a pale link colour", QColor(120, 170, 255), QColor(255, 242, 178), false},
  };
  for (const Case& c : cases) {
    const QColor drawn = ui::readable_link_colour(c.link, c.ground);
    EXPECT_GE(contrast(drawn, c.ground), 4.5) << c.name;
    EXPECT_EQ(drawn == c.link, c.kept) << c.name;
  }
}

// Links are drawn apart from the text around them, yet the line is selected and copied as it
// stands: a word after a link, or a stretch across links.
TEST_F(LinkAddresses, SelectAndCopyTheLineAsItStands) {
  const std::string line = "hanako >see https://example.com/a and more, mailto:jiro@example.org ok";
  const auto window = started_active(line + "\r\n");
  ASSERT_TRUE(window);
  ui::TranscriptView& view = *window->Memo1;
  const QString text = view.line_text(0);
  ASSERT_EQ(text.toStdString(), line);
  const auto box = [&](qsizetype column) { return view.character_rect(ui::TranscriptView::Place{0, static_cast<int>(column)}); };

  for (const char* word : {"see", "and", "more", "ok"}) {
    QTest::mouseDClick(&view, Qt::LeftButton, Qt::NoModifier, box(text.indexOf(QLatin1String(word)) + 1).center());
    EXPECT_EQ(view.selected_text().toStdString(), word);
  }
  const QRect first = box(text.indexOf(QLatin1String("see")));
  const QRect last = box(text.size() - 1);
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(first.left() + 1, first.center().y()));
  QTest::mouseMove(&view, QPoint(last.right(), last.center().y()));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(last.right(), last.center().y()));
  EXPECT_EQ(view.selected_text().toStdString(), "see https://example.com/a and more, mailto:jiro@example.org ok");
  EXPECT_TRUE(opener_.opened.empty()) << "a drag opens nothing";
}

}  // namespace
}  // namespace velodi::test
