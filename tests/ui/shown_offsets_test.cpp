// Offsets in lines joined by "\n": the same as counting the whole text, after any sequence of
// posts and other changes, while only the lines not counted before are counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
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
      last_asked = std::max(last_asked, i);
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
  std::size_t last_asked = 0;  // the furthest line asked for
};

// Counts apart the lengths of Lines as they stand at each reset, as the view counts a large
// room: from a copy, on the offsets' own thread. The first count holds before the line hold_at,
// until it is let go, so that a test sees the offsets while a count runs.
class HeldCount {
 public:
  HeldCount(const Lines& lines, std::size_t hold_at) : lines_(lines), state_(std::make_shared<State>()) {
    state_->hold_at = hold_at;
  }
  ui::ShownOffsets::CountApart count_apart() {
    return [this] {
      auto lengths = std::make_shared<const std::vector<long long>>(lines_.lengths);
      auto next = std::make_shared<std::size_t>(0);
      const bool first = !started_;
      started_ = true;
      return ui::ShownOffsets::CountLines([state = state_, lengths, next, first](std::size_t lines) {
        if (first && *next + lines > state->hold_at) {
          std::unique_lock lock(state->mutex);
          state->held = true;
          state->changed.notify_all();
          state->changed.wait(lock, [&] { return state->let_go; });
        }
        const auto from = lengths->begin() + static_cast<long>(*next);
        *next += lines;
        return std::accumulate(from, from + static_cast<long>(lines), 0LL) + static_cast<long long>(lines);
      });
    };
  }
  // Blocks until the count is held.
  void wait_held() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->held; });
  }
  void let_go() {
    const std::lock_guard lock(state_->mutex);
    state_->let_go = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t hold_at = 0;
    bool held = false;
    bool let_go = false;
  };
  const Lines& lines_;
  std::shared_ptr<State> state_;
  bool started_ = false;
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

// A count apart answers from the lines it has counted at the top while it runs, never counting
// past them on the asking thread, follows posts that come meanwhile, and answers for the whole
// text once done, through more posts and a reset.
TEST(ShownOffsets, ACountApartAnswersFromItsCountedTopAndThenForTheWholeText) {
  std::mt19937 random(30);
  std::uniform_int_distribution<int> length(0, 90);
  Lines lines;
  for (int i = 0; i < 3000; ++i) lines.lengths.push_back(length(random));
  constexpr std::size_t kHoldAt = 1024;  // four blocks in
  HeldCount count(lines, kHoldAt);
  ui::ShownOffsets offsets(lines.lengths.size(), lines.length(), count.count_apart());
  count.wait_held();

  struct Moment {
    const char* what;
    std::size_t on_top;  // lines posted before it is looked at
  };
  std::size_t counted_top = kHoldAt;  // the first line the count has not reached
  for (const Moment& moment : {Moment{"while the count runs", 0}, Moment{"after a post meanwhile", 2},
                               Moment{"after another post meanwhile", 300}}) {
    if (moment.on_top > 0) {
      for (std::size_t i = 0; i < moment.on_top; ++i) lines.lengths.insert(lines.lengths.begin(), length(random));
      lines.lengths.push_back(0);  // the empty line a post adds at the end, told by its bytes
      offsets.lines_came_on_top(moment.on_top, lines.lengths.size(), 1);
      counted_top += moment.on_top;
    }
    SCOPED_TRACE(moment.what);
    EXPECT_FALSE(offsets.counted_all());
    EXPECT_EQ(offsets.size(), lines.start_of(counted_top)) << "the counted top, with its last line's \"\\n\"";
    for (std::size_t i = 0; i <= counted_top; i += 7) {
      ASSERT_EQ(offsets.start_of(i), lines.start_of(i)) << "line " << i;
      if (i < counted_top) {
        ASSERT_EQ(offsets.line_at(lines.start_of(i) + lines.lengths[i]), i) << "line " << i;
      }
    }
    EXPECT_EQ(offsets.start_of(counted_top + 500), lines.start_of(counted_top)) << "a line not counted yet";
    EXPECT_EQ(offsets.line_at(lines.size()), counted_top) << "an offset past the counted top";
    EXPECT_LT(lines.last_asked, counted_top) << "this thread counted no line past the top";
  }

  count.let_go();
  offsets.wait_counted();
  EXPECT_TRUE(offsets.counted_all());
  expect_same(offsets, lines);

  // Posts after the count, then another change, which counts the lines apart anew.
  lines.lengths.insert(lines.lengths.begin(), 12);
  lines.lengths.push_back(0);
  offsets.lines_came_on_top(1, lines.lengths.size(), 1);
  expect_same(offsets, lines);
  lines.lengths.insert(lines.lengths.begin(), 3);
  offsets.lines_came_on_top(1, lines.lengths.size());
  expect_same(offsets, lines);
  lines.lengths[lines.lengths.size() / 2] += 5;
  offsets.reset(lines.lengths.size());
  offsets.wait_counted();
  expect_same(offsets, lines);
}

}  // namespace
}  // namespace velodi::test
