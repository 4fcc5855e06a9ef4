// The check that this copy's posts stay in the chat file: what counts as the line still there,
// gone, or wiped by a reset of the room, and how long a post is watched.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"
#include "post_check.h"

namespace velodi {
namespace {

LineList lines(std::string bytes) { return LineList::from_bytes(std::move(bytes)); }

const std::string kChat = "/room/chat.txt";
const std::string kMine = "taro >hi";
const std::string kBanner = "--Velodi2 ChatSystem--\r\n";
// The room as the post read it: lines, the banner at the bottom, an empty line from a rewrite.
const std::string kBelow = "hana >yo\r\nA\r\n" + kBanner + "\r\n";
// What the post wrote.
const std::string kPosted = kMine + "\r\n" + kBelow + "\r\n";

std::vector<std::string> lost_lines(const std::vector<PostCheck::Lost>& lost) {
  std::vector<std::string> out;
  for (const auto& l : lost) out.push_back(l.line);
  return out;
}

struct LookCase {
  const char* name;
  std::string below;  // what the post went on top of
  std::string file;   // the chat file at the next load
  bool reported;
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class PostLook : public ::testing::TestWithParam<LookCase> {};

TEST_P(PostLook, ReportsALineOnlyWhenItIsGoneAndTheRoomWasNotReset) {
  const LookCase& c = GetParam();
  PostCheck check;
  check.posted(kChat, kMine, "hi", lines(c.below));
  const auto lost = check.look(kChat, lines(c.file), [&] { return lines(c.file); });
  EXPECT_EQ(lost_lines(lost), c.reported ? std::vector<std::string>{kMine} : std::vector<std::string>{});
  if (c.reported) {
    EXPECT_EQ(lost[0].typed, "hi");
    // Told once: the post is no longer watched.
    EXPECT_FALSE(check.waiting());
    EXPECT_TRUE(check.look(kChat, lines(c.file)).empty());
  }
}

const std::string kFreshRoom = kBanner;

INSTANTIATE_TEST_SUITE_P(
    Files, PostLook,
    ::testing::Values(
        LookCase{"as_written", kBelow, kPosted, false},
        LookCase{"under_lines_that_came_on_top", kBelow, "jiro >1\r\nhana >2\r\n" + kPosted + "\r\n", false},
        LookCase{"written_over_by_a_copy_that_read_before_the_post", kBelow, "jiro >yo\r\n" + kBelow + "\r\n",
                 true},
        LookCase{"written_over_from_an_older_view", kBelow, "jiro >yo\r\nA\r\n" + kBanner + "\r\n\r\n", true},
        // Two copies that write at once on two machines can splice the file at any line start.
        LookCase{"spliced_further_down", kBelow, kMine + "\r\nhana >yo\r\nZ\r\nA\r\n" + kBanner, false},
        LookCase{"only_inside_another_line", kBelow, "jiro" + kMine + "\r\n" + kBelow + "\r\n", true},
        // The same text posted again: the earlier line does not stand in for the lost one.
        LookCase{"same_text_again_and_the_new_one_gone", kMine + "\r\n" + kBelow,
                 "jiro >x\r\n" + kMine + "\r\n" + kBelow + "\r\n", true},
        LookCase{"same_text_again_and_kept", kMine + "\r\n" + kBelow, kMine + "\r\n" + kMine + "\r\n" + kBelow + "\r\n",
                 false},
        LookCase{"same_text_further_down_and_the_new_one_gone", "hana >yo\r\n" + kMine + "\r\nA\r\n" + kBanner,
                 "jiro >yo\r\nhana >yo\r\n" + kMine + "\r\nA\r\n" + kBanner + "\r\n", true},
        // Another copy's rewrite (or any tool) may edit the lines below the post: no loss.
        LookCase{"line_below_edited", kBelow, kMine + "\r\nhana >yo!\r\nA\r\n" + kBanner + "\r\n\r\n", false},
        LookCase{"line_below_edited_under_lines_that_came_on_top", kBelow,
                 "jiro >1\r\n" + kMine + "\r\nhana\r\nA\r\n" + kBanner + "\r\n\r\n", false},
        // A copy that read the file while another one wrote it can leave only its top part.
        LookCase{"cut_off_below_the_line", kBelow, "jiro >yo\r\nhana >yo\r\n\r\n\r\n", true},
        // Lost lines at the bottom leave the banner there, but not the lines above them.
        LookCase{"written_over_with_its_bottom_damaged", kBelow, "jiro >yo\r\nhana >yo\r\n" + kBanner + "\r\n", true},
        LookCase{"room_reset", kBelow, kBanner, false},
        LookCase{"room_reset_and_posted_to_since", kBelow, "jiro >x\r\nhana >y\r\n" + kBanner + "\r\n", false},
        LookCase{"fresh_room_written_over", kFreshRoom, "jiro >x\r\n" + kBanner + "\r\n", true},
        LookCase{"fresh_room_reset", kFreshRoom, kBanner, false},
        LookCase{"fresh_room_as_written", kFreshRoom, kMine + "\r\n" + kBanner + "\r\n", false},
        LookCase{"empty_room_as_written", "", kMine + "\r\n\r\n", false},
        LookCase{"empty_room_written_over", "", "jiro >x\r\n\r\n", true}),
    [](const ::testing::TestParamInfo<LookCase>& row) { return std::string(row.param.name); });

TEST(PostCheck, ALineThatSeemsGoneIsLookedForInAFreshReadBeforeItIsReported) {
  PostCheck check;
  check.posted(kChat, kMine, "hi", lines(kBelow));
  int reads = 0;
  // A read that came in the middle of another copy's save (the file as the save leaves it part
  // way): the fresh read has the line.
  EXPECT_TRUE(check.look(kChat, lines("jiro >yo\r\n" + kBelow), [&] {
                ++reads;
                return lines("jiro >yo\r\n" + kPosted);
              }).empty());
  EXPECT_EQ(reads, 1);
  // Found at once: nothing is read again.
  EXPECT_TRUE(check.look(kChat, lines(kPosted), [&] {
                ++reads;
                return lines(kPosted);
              }).empty());
  EXPECT_EQ(reads, 1);
  // A fresh read that fails leaves the post watched; the next load reports it.
  const std::string gone = "jiro >yo\r\n" + kBelow;
  EXPECT_THROW(check.look(kChat, lines(gone), []() -> LineList { throw EFOpenError(kChat); }), EFOpenError);
  EXPECT_TRUE(check.waiting());
  EXPECT_EQ(lost_lines(check.look(kChat, lines(gone))), std::vector<std::string>{kMine});
}

TEST(PostCheck, APostIsWatchedForAWhileAndOnlyInItsOwnRoom) {
  auto now = PostCheck::Clock::time_point{};
  PostCheck check([&] { return now; });
  const std::string gone = "jiro >yo\r\n" + kBelow;
  check.posted(kChat, kMine, "hi", lines(kBelow));
  // Found by the loads that follow, and still watched: a copy with an older view may write yet.
  for (int i = 0; i < 3; ++i) {
    now += std::chrono::seconds(10);
    EXPECT_TRUE(check.look(kChat, lines(kPosted)).empty());
  }
  EXPECT_TRUE(check.waiting());
  now += std::chrono::seconds(20);
  EXPECT_EQ(lost_lines(check.look(kChat, lines(gone))), std::vector<std::string>{kMine});

  // Past the watch, a line found once is no longer looked for.
  check.posted(kChat, kMine, "hi", lines(kBelow));
  now += PostCheck::kWatch;
  EXPECT_TRUE(check.look(kChat, lines(kPosted)).empty());
  EXPECT_FALSE(check.waiting());
  EXPECT_TRUE(check.look(kChat, lines(gone)).empty());

  // A load of another room forgets the posts, and so does a post to another room.
  check.posted(kChat, kMine, "hi", lines(kBelow));
  EXPECT_TRUE(check.look("/other/chat.txt", lines(gone)).empty());
  EXPECT_FALSE(check.waiting());
  check.posted(kChat, kMine, "hi", lines(kBelow));
  check.posted("/other/chat.txt", "taro >there", "there", lines(kBelow));
  EXPECT_EQ(lost_lines(check.look("/other/chat.txt", lines(gone))), std::vector<std::string>{"taro >there"});
}

TEST(PostCheck, SeveralPostsAreToldEachAndTheOldestBeyondTheLimitIsDropped) {
  PostCheck check;
  std::string file = kBelow;
  for (std::size_t i = 0; i <= PostCheck::kMostWaiting; ++i) {
    const std::string line = "taro >" + std::to_string(i);
    check.posted(kChat, line, std::to_string(i), lines(file));
    file = line + "\r\n" + file + "\r\n";
  }
  EXPECT_TRUE(check.look(kChat, lines(file)).empty());
  const auto lost = check.look(kChat, lines("jiro >x\r\n" + kBelow));
  ASSERT_EQ(lost.size(), PostCheck::kMostWaiting);
  EXPECT_EQ(lost.front().line, "taro >1");
  EXPECT_EQ(lost.back().typed, std::to_string(PostCheck::kMostWaiting));
}

TEST(HoldsLineStart, FindsTheTextOnlyWhereALineStarts) {
  EXPECT_TRUE(holds_line_start("ab\r\ncd\r\n", "cd\r\n"));
  EXPECT_TRUE(holds_line_start("cd\r\n", "cd\r\n"));
  EXPECT_FALSE(holds_line_start("xcd\r\n", "cd\r\n"));
  EXPECT_TRUE(holds_line_start("xcd\r\ncd\r\n", "cd\r\n"));  // a later one at a line start
  EXPECT_FALSE(holds_line_start("cd", "cd\r\n"));
  EXPECT_FALSE(holds_line_start("", "cd"));
}

}  // namespace
}  // namespace velodi
