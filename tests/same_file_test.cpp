// Whether two paths name one file, for paths spelled in other ways, links and missing files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "same_file.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::TempDir;
using test::write_bytes;

TEST(SameFile, TheSameFileByAnySpellingAndNoOtherFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("room").c_str(), 0700), 0);
  // Both logs hold the same bytes, so comparing contents would wrongly make them one file.
  write_bytes(dir.file("room/log.txt"), "1\r\n");
  write_bytes(dir.file("room/other_log.txt"), "1\r\n");
  ASSERT_EQ(::symlink(dir.file("room").c_str(), dir.file("linked").c_str()), 0);
  // A hard link is a second name for one file. Tidying up the two paths could not show that they
  // match; only the file system can.
  ASSERT_EQ(::link(dir.file("room/log.txt").c_str(), dir.file("room/hard.txt").c_str()), 0);
  const std::string log = dir.file("room/log.txt");
  struct {
    const char* what;
    std::string a;
    std::string b;
    bool same;
  } const cases[] = {
      {"the same path", log, log, true},
      {"with ./ in it", log, dir.file("room/./log.txt"), true},
      {"with a doubled separator", log, dir.path() + "//room//log.txt", true},
      {"through ..", log, dir.file("room/../room/log.txt"), true},
      {"through a link to its folder", log, dir.file("linked/log.txt"), true},
      {"a second name of the file", log, dir.file("room/hard.txt"), true},
      {"another file", log, dir.file("room/other_log.txt"), false},
      {"a missing file, spelled another way", dir.file("room/gone.txt"), dir.file("room/./gone.txt"), true},
      {"a missing file and one that is there", dir.file("room/gone.txt"), log, false},
      {"two missing files", dir.file("room/gone.txt"), dir.file("room/lost.txt"), false},
      {"no path and a file", "", log, false},
  };
  // A file that is gone has no identity to compare, so its path must decide: gone.txt matches
  // itself spelled with ./ in it, but not lost.txt, although both are absent. An empty path
  // matches no existing file.
  for (const auto& c : cases) EXPECT_EQ(same_file(c.a, c.b), c.same) << c.what;
}

}  // namespace
}  // namespace velodi
