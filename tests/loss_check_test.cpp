// The check that the lines of one load are still there at the next: which lines count as gone,
// when a fresh read clears them, and when their going is the room's reset.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "loss_check.h"

namespace velodi {
namespace {

LineList lines(std::string bytes) { return LineList::from_bytes(std::move(bytes)); }

const std::string kBanner = "--Velodi2 ChatSystem--\r\n";
// A room as one load found it: lines, the banner, the empty lines that posts leave at the end.
const std::string kBefore = "hana >3\r\njiro >2\r\nhana >1\r\n" + kBanner + "\r\n\r\n";

struct LossCase {
  const char* what;
  std::string before;
  std::string after;
  std::vector<std::string> gone;
};

TEST(LossCheck, TellsTheLinesOfTheLastLoadThatAreGone) {
  const LossCase cases[] = {
      {"lines came on top", kBefore, "taro >4\r\njiro >5\r\n" + kBefore + "\r\n", {}},
      {"the empty lines at the end dropped", kBefore, "taro >4\r\nhana >3\r\njiro >2\r\nhana >1\r\n" + kBanner, {}},
      {"a line below the top edited in place (a copy that writes its own form)", kBefore,
       "hana >3\r\njiro >2!\r\nhana >1\r\n" + kBanner, {"jiro >2"}},
      {"written over by a copy that read before the last post", kBefore,
       "taro >4\r\njiro >2\r\nhana >1\r\n" + kBanner + "\r\n", {"hana >3"}},
      {"two lines of one text, one of them gone", "a >x\r\nb >y\r\na >x\r\n" + kBanner,
       "c >z\r\na >x\r\nb >y\r\n" + kBanner, {"a >x"}},
      {"a line torn by two writers at once", kBefore, "hana >3\r\njiro >2hana >1\r\n" + kBanner,
       {"jiro >2", "hana >1"}},
      {"the bottom damaged, the banner kept", kBefore, "taro >4\r\nhana >3\r\n" + kBanner, {"jiro >2", "hana >1"}},
      {"cut off below the top", kBefore, "taro >4\r\nhana >3\r\n", {"jiro >2", "hana >1"}},
      {"a first load", "", kBefore, {}},
      {"a room of the banner alone", kBanner, "taro >1\r\n" + kBanner, {}},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.what);
    const LossFinding found = look_for_losses(lines(c.before), lines(c.after), {}, [] { return 0; });
    EXPECT_EQ(found.gone, c.gone);
    EXPECT_FALSE(found.reset);
  }
}

TEST(LossCheck, AResetIsTheBannerAloneWithTheCountAtZero) {
  const std::string reset = "taro >new\r\n" + kBanner + "\r\n";
  const std::vector<std::string> all = {"hana >3", "jiro >2", "hana >1"};
  struct {
    const char* what;
    std::string after;
    std::optional<std::int32_t> count;
    bool reset;
  } const cases[] = {
      {"reset by the last one out", reset, 0, true},
      {"the banner alone", kBanner, 0, true},
      {"written over while the count says people are in", reset, 2, false},
      {"the count cannot be read", reset, std::nullopt, false},
      {"wiped without the banner", "taro >new\r\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    const LossFinding found = look_for_losses(lines(kBefore), lines(c.after), {}, [&] {
      ++asked;
      return c.count;
    });
    EXPECT_EQ(found.gone, all);
    EXPECT_EQ(found.reset, c.reset);
    EXPECT_EQ(found.wiped, c.after != "taro >new\r\n");
  }
  // Some old line left: no reset, whatever the count says, and the count is not read.
  int asked = 0;
  const LossFinding kept = look_for_losses(lines(kBefore), lines("hana >1\r\n" + kBanner), {}, [&] {
    ++asked;
    return 0;
  });
  EXPECT_FALSE(kept.reset);
  EXPECT_FALSE(kept.wiped);
  EXPECT_EQ(kept.gone, (std::vector<std::string>{"hana >3", "jiro >2"}));
  EXPECT_EQ(asked, 0);
}

TEST(LossCheck, OnlyWhatAFreshReadHasLostTooIsGone) {
  const std::string half = "taro >4\r\nhana >3\r\n";  // a read in the middle of another's save
  int reads = 0;
  struct {
    const char* what;
    std::string fresh;
    std::vector<std::string> gone;
  } const cases[] = {
      {"whole again", "taro >4\r\n" + kBefore, {}},
      {"still cut", half, {"jiro >2", "hana >1"}},
      {"a line lost for good", "taro >4\r\nhana >3\r\nhana >1\r\n" + kBanner, {"jiro >2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reads = 0;
    const LossFinding found = look_for_losses(lines(kBefore), lines(half), [&] {
      ++reads;
      return lines(c.fresh);
    });
    EXPECT_EQ(found.gone, c.gone);
    EXPECT_EQ(reads, 1);
  }
  // A load torn by another writer can hold a piece of a line, or a line twice, and lose
  // nothing: it is read again all the same, and only the fresh read counts.
  reads = 0;
  const std::string torn = "taro >4\r\nhana >3\r\njiro >2\r\no\r\njiro >2\r\nhana >1\r\n" + kBanner;
  EXPECT_TRUE(look_for_losses(lines(kBefore), lines(torn), [&] {
                ++reads;
                return lines("taro >4\r\n" + kBefore);
              }).gone.empty());
  EXPECT_EQ(reads, 1);
  // Nothing gone: nothing read again.
  reads = 0;
  EXPECT_TRUE(look_for_losses(lines(kBefore), lines("x >y\r\n" + kBefore), [&] {
                ++reads;
                return lines("");
              }).gone.empty());
  EXPECT_EQ(reads, 0);
  // A fresh read that fails is raised.
  EXPECT_THROW(look_for_losses(lines(kBefore), lines(half), []() -> LineList { throw EFOpenError("chat"); }),
               EFOpenError);
}

}  // namespace
}  // namespace velodi
