// Offsets in lines joined by "\n": the same as counting the whole text, after any sequence of
// posts and other changes, while only the lines not counted before are counted.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "shown_offsets.h"

namespace velodi::test {
namespace {

// Lines of the given lengths, and the offsets counted the plain way from them.
class Lines {
 public:
  ui::ShownOffsets::LineLength length() {
    return [this](std::size_t i) {
      ++asked;
      return lengths.at(i);
    };
  }
  long long start_of(std::size_t line) const {
    long long offset = 0;
    for (std::size_t i = 0; i < line; ++i) offset += lengths[i] + 1;
    return offset;
  }
  long long size() const { return lengths.empty() ? 0 : start_of(lengths.size()) - 1; }

  std::vector<long long> lengths;
  std::size_t asked = 0;
};

void expect_same(ui::ShownOffsets& offsets, const Lines& lines) {
  ASSERT_EQ(offsets.lines(), lines.lengths.size());
  EXPECT_EQ(offsets.size(), lines.size());
  for (std::size_t i = 0; i < lines.lengths.size(); ++i) {
    const long long start = lines.start_of(i);
    ASSERT_EQ(offsets.start_of(i), start) << "line " << i;
    // Each character of the line and its "\n" is on the line.
    ASSERT_EQ(offsets.line_at(start), i);
    ASSERT_EQ(offsets.line_at(start + lines.lengths[i]), i);
  }
  EXPECT_EQ(offsets.line_at(lines.size() + 5), lines.lengths.empty() ? 0 : lines.lengths.size() - 1);
}

TEST(ShownOffsets, CountLinesOfEveryLength) {
  Lines lines;
  lines.lengths = {0, 5, 0, 0, 4096, 1, 70};
  ui::ShownOffsets offsets(lines.lengths.size(), lines.length());
  expect_same(offsets, lines);
  EXPECT_EQ(offsets.size(), 0 + 5 + 0 + 0 + 4096 + 1 + 70 + 6);
}

TEST(ShownOffsets, NoLines) {
  Lines lines;
  ui::ShownOffsets offsets(0, lines.length());
  EXPECT_EQ(offsets.size(), 0);
  EXPECT_EQ(offsets.line_at(0), 0u);
  EXPECT_EQ(offsets.start_of(0), 0);
}

TEST(ShownOffsets, FollowPostsAndOtherChangesAsACountOfTheWholeTextDoes) {
  std::mt19937 random(18);
  std::uniform_int_distribution<int> length(0, 80);
  Lines lines;
  for (int i = 0; i < 3000; ++i) lines.lengths.push_back(length(random));
  ui::ShownOffsets offsets(lines.lengths.size(), lines.length());
  expect_same(offsets, lines);
  for (int change = 0; change < 60; ++change) {
    const int kind = change % 6;
    if (kind == 5) {
      // Some other change: a line replaced in the middle.
      lines.lengths[lines.lengths.size() / 2] += 3;
      offsets.reset(lines.lengths.size());
    } else {
      // A post: lines on top, and an empty line below the old ones.
      const std::size_t on_top = kind == 4 ? 300 : 1 + static_cast<std::size_t>(kind);
      for (std::size_t i = 0; i < on_top; ++i) lines.lengths.insert(lines.lengths.begin(), length(random));
      lines.lengths.push_back(0);
      offsets.lines_came_on_top(on_top, lines.lengths.size());
    }
    if (change % 10 == 0) {
      expect_same(offsets, lines);
    } else {
      ASSERT_EQ(offsets.size(), lines.size()) << "change " << change;
      const std::size_t line = lines.lengths.size() / 3;
      ASSERT_EQ(offsets.line_at(lines.start_of(line)), line);
    }
  }
}

TEST(ShownOffsets, APostIsCountedWithoutCountingTheOldLinesAgain) {
  Lines lines;
  lines.lengths.assign(100000, 40);
  ui::ShownOffsets offsets(lines.lengths.size(), lines.length());
  EXPECT_EQ(offsets.size(), lines.size());
  EXPECT_EQ(lines.asked, lines.lengths.size()) << "each line once";

  lines.asked = 0;
  lines.lengths.insert(lines.lengths.begin(), 12);
  lines.lengths.push_back(0);
  offsets.lines_came_on_top(1, lines.lengths.size());
  EXPECT_EQ(offsets.size(), lines.size());
  EXPECT_LT(lines.asked, lines.lengths.size() / 100) << "only the new lines and the blocks they joined";

  lines.asked = 0;
  offsets.reset(lines.lengths.size());
  EXPECT_EQ(offsets.line_at(0), 0u);
  EXPECT_LT(lines.asked, lines.lengths.size() / 100) << "an offset on top counts only the lines before it";
}

}  // namespace
}  // namespace velodi::test
