// The text sent from the input line is one line: every line break becomes one space.
#include <gtest/gtest.h>

#include "input_line.h"
#include "widget_text.h"

namespace velodi::ui {
namespace {

struct OneLineCase {
  const char* name;
  QString typed;
  QString sent;
};

void PrintTo(const OneLineCase& c, std::ostream* os) { *os << c.name; }

class AsOneLine : public ::testing::TestWithParam<OneLineCase> {};

TEST_P(AsOneLine, SendsLineBreaksAsOneSpaceEach) {
  const OneLineCase& c = GetParam();
  EXPECT_EQ(from_widget(as_one_line(c.typed)), from_widget(c.sent));
}

QString with_nul(const char16_t* before, const char16_t* after) {
  return QString::fromUtf16(before) + QChar(u'\0') + QString::fromUtf16(after);
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, AsOneLine,
    ::testing::Values(OneLineCase{"plain_text_is_sent_as_typed", QStringLiteral("taro >hi  こんにちは\t!"),
                                  QStringLiteral("taro >hi  こんにちは\t!")},
                      OneLineCase{"empty", QString(), QString()},
                      OneLineCase{"lf", QStringLiteral("a\nFAKE >forged"), QStringLiteral("a FAKE >forged")},
                      OneLineCase{"cr", QStringLiteral("a\rb"), QStringLiteral("a b")},
                      OneLineCase{"cr_lf_is_one_space", QStringLiteral("a\r\nb"), QStringLiteral("a b")},
                      OneLineCase{"lf_cr_is_two", QStringLiteral("a\n\rb"), QStringLiteral("a  b")},
                      OneLineCase{"runs_keep_their_number", QStringLiteral("\r\n\r\n\n\rx\r"),
                                  QStringLiteral("    x ")},
                      OneLineCase{"nul_would_end_a_load", with_nul(u"a", u"b"), QStringLiteral("a b")},
                      OneLineCase{"vertical_tab_and_form_feed", QStringLiteral("a\vb\fc"), QStringLiteral("a b c")},
                      OneLineCase{"file_group_record_separators", QStringLiteral("a\x1c" "b\x1d" "c\x1e" "d"),
                                  QStringLiteral("a b c d")},
                      OneLineCase{"next_line", QString::fromUtf16(u"a\u0085b"), QStringLiteral("a b")},
                      OneLineCase{"line_and_paragraph_separators", QString::fromUtf16(u"a\u2028b\u2029c"),
                                  QStringLiteral("a b c")},
                      OneLineCase{"unit_separator_and_tab_stay", QStringLiteral("a\x1f" "b\tc"),
                                  QStringLiteral("a\x1f" "b\tc")}),
    [](const ::testing::TestParamInfo<OneLineCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace velodi::ui
