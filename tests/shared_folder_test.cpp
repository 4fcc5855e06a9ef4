// What a file in a shared folder may turn out to be, and what the line files and the room's
// rules make of it: a read that stops part-way, a file that grows under a hold, a file too
// large to read, a symbolic link put in place of a room file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "errors.h"
#include "file_hold.h"
#include "line_file.h"
#include "room.h"
#include "sys_io.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The message of the error f raises, "no error" when it raises none.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::string open_error(const std::string& path) { return "ファイル " + path + " は開けません"; }
std::string create_error(const std::string& path) { return "ファイル " + path + " を作成できません"; }

FileContent keep_and_add_line(const LineList& old) { return {"new\r\n", old.text()}; }

class SystemCalls : public ::testing::Test {
 protected:
  void TearDown() override { sys_io::restore(); }
};

// --- reads that stop short ---------------------------------------------------------------

// How a read goes wrong after `good_bytes` bytes.
enum class Stop { io_error, early_end, file_grows };
std::size_t good_bytes = 0;
Stop stop = Stop::io_error;
std::string grown_path;

ssize_t failing_pread(int fd, void* buf, std::size_t count, off_t offset) {
  const auto at = static_cast<std::size_t>(offset);
  if (stop == Stop::file_grows) {
    // Another writer that takes no hold appends while the file is being read.
    if (offset == 0) {
      const int w = ::open(grown_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (w >= 0 && ::write(w, "late\r\n", 6) == 6) ::close(w);
    }
    return sys_io::real_pread(fd, buf, count, offset);
  }
  if (at >= good_bytes) {
    if (stop == Stop::early_end) return 0;
    errno = EIO;
    return -1;
  }
  return sys_io::real_pread(fd, buf, std::min(count, good_bytes - at), offset);
}

struct ShortReadCase {
  const char* name;
  Stop how;
  std::string loaded;  // what a load keeps
};

void PrintTo(const ShortReadCase& c, std::ostream* os) { *os << c.name; }

class ShortRead : public SystemCalls, public ::testing::WithParamInterface<ShortReadCase> {};

const std::string kOld = "first\r\nsecond\r\nthird\r\n";

TEST_P(ShortRead, LoadKeepsWhatWasReadAndNothingIsWrittenFromAPart) {
  const ShortReadCase& c = GetParam();
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  grown_path = f;
  good_bytes = 10;  // "first", CR LF and "sec"
  stop = c.how;
  sys_io::pread_fn = failing_pread;

  write_bytes(f, kOld);
  EXPECT_EQ(load(f, FileKind::room).text(), c.loaded);

  for (const auto& [what, step] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
           {"modify", [&] { modify(f, keep_and_add_line, FileKind::room); }},
           {"post", [&] { post(f, "taro", "hi"); }},
           {"rewrite", [&] { rewrite(f); }},
           {"join", [&] { join(f); }}}) {
    write_bytes(f, kOld);
    // A read that is not whole is made once more; the writer appends at each of the two.
    const std::string expected_after = c.how == Stop::file_grows ? kOld + "late\r\nlate\r\n" : kOld;
    EXPECT_EQ(message_of(step), open_error(f)) << what;
    EXPECT_EQ(read_bytes(f), expected_after) << what;
  }
  write_bytes(f, kOld);
  EXPECT_EQ(message_of([&] { reset(f); }), create_error(f)) << "a save whose old bytes cannot be had";
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ShortRead,
    ::testing::Values(ShortReadCase{"io_error_part_way", Stop::io_error, "first\r\nsec\r\n"},
                      ShortReadCase{"file_shorter_than_its_size", Stop::early_end, "first\r\nsec\r\n"},
                      ShortReadCase{"file_grew_under_the_hold", Stop::file_grows, kOld}),
    [](const ::testing::TestParamInfo<ShortReadCase>& row) { return std::string(row.param.name); });

// --- files too large to read -------------------------------------------------------------

bool read_was_tried = false;
ssize_t noting_pread(int fd, void* buf, std::size_t count, off_t offset) {
  read_was_tried = true;
  return sys_io::real_pread(fd, buf, count, offset);
}

using TooLarge = SystemCalls;

TEST_F(TooLarge, AFileOverTheLimitIsNeitherReadNorWritten) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "");
  // Sparse: no disk space is used.
  ASSERT_EQ(::truncate(f.c_str(), kLargestFile + 1), 0);
  sys_io::pread_fn = noting_pread;
  FileStamp seen;
  for (const auto& [what, step] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
           {"load", [&] { load(f, FileKind::room); }},
           {"load_if_changed", [&] { load_if_changed(f, &seen, FileKind::room); }},
           {"load_if_changed again", [&] { load_if_changed(f, &seen, FileKind::room); }},
           {"modify", [&] { modify(f, keep_and_add_line, FileKind::room); }},
           {"post", [&] { post(f, "taro", "hi"); }},
           {"rewrite", [&] { rewrite(f); }}}) {
    EXPECT_EQ(message_of(step), open_error(f)) << what;
  }
  EXPECT_TRUE(probe(f, FileKind::room));
  EXPECT_FALSE(read_was_tried);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLargestFile + 1);

  // The reset writes the banner over the file's first bytes and cuts it: it reads only those
  // bytes, so the last copy out can still empty a room that grew past the limit.
  EXPECT_EQ(message_of([&] { reset(f); }), "no error");
  EXPECT_EQ(read_bytes(f), "--Velodi2 ChatSystem--\r\n");
}

TEST_F(TooLarge, RoomtoolReportsItWithExitOne) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "");
  ASSERT_EQ(::truncate(f.c_str(), off_t{1} << 40), 0);  // a terabyte
  for (const char* command : {"load", "rewrite"}) {
    const auto r = test::run({test::roomtool(), command, f});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.err, open_error(f) + "\n") << command;
  }
}

TEST(OutOfMemory, AFileWhoseMemoryCannotBeHadFailsAsItsLoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "");
  ASSERT_EQ(::truncate(f.c_str(), off_t{512} << 20), 0);  // below the size limit, sparse
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child only: an address space too small for the file's 512 MiB.
    const rlim_t limit = rlim_t{256} << 20;
    const rlimit as{limit, limit};
    if (::setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(9);
    const bool load_fails = message_of([&] { load(f, FileKind::room); }) == open_error(f);
    const bool post_fails = message_of([&] { post(f, "taro", "hi"); }) == open_error(f);
    std::_Exit(load_fails && post_fails ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "load and post of a file whose memory cannot be had";
#endif
}

// --- symbolic links in place of room files -----------------------------------------------

struct LinkCase {
  const char* name;
  std::function<void(const std::string& link)> step;
  bool create_error;  // the save's error, not the load's
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkedRoomFile : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkedRoomFile, IsRefusedAndNothingIsWrittenThroughIt) {
  const LinkCase& c = GetParam();
  TempDir dir;
  const std::string target = dir.file("bashrc");
  const std::string link = dir.file("chat.txt");
  const std::string dangling = dir.file("log.txt");
  write_bytes(target, "1\r\n");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("made-through-link").c_str(), dangling.c_str()), 0);
  for (const std::string& path : {link, dangling}) {
    EXPECT_EQ(message_of([&] { c.step(path); }), c.create_error ? create_error(path) : open_error(path)) << path;
  }
  EXPECT_EQ(read_bytes(target), "1\r\n");
  EXPECT_FALSE(test::exists(dir.file("made-through-link")));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LinkedRoomFile,
    ::testing::Values(LinkCase{"load", [](auto& p) { load(p, FileKind::room); }, false},
                      LinkCase{"load_if_changed",
                               [](auto& p) {
                                 FileStamp seen;
                                 load_if_changed(p, &seen, FileKind::room);
                               },
                               false},
                      LinkCase{"read_count", [](auto& p) { read_count(p); }, false},
                      LinkCase{"post", [](auto& p) { post(p, "taro", "hi"); }, false},
                      LinkCase{"rewrite", [](auto& p) { rewrite(p); }, false},
                      LinkCase{"join", [](auto& p) { join(p); }, false},
                      LinkCase{"count_down", [](auto& p) { count_down(p); }, false},
                      LinkCase{"reset", [](auto& p) { reset(p); }, true},
                      LinkCase{"write_count", [](auto& p) { write_count(p, 5); }, true},
                      LinkCase{"prepend", [](auto& p) { prepend(p, "x", ""); }, true}),
    [](const ::testing::TestParamInfo<LinkCase>& row) { return std::string(row.param.name); });

TEST(LinkedFiles, ProbeAnswersNoOnlyForARoomFileAndLinkedFoldersStillServe) {
  TempDir dir;
  const std::string target = dir.file("real.txt");
  const std::string link = dir.file("link.txt");
  write_bytes(target, "a\r\n");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(probe(link, FileKind::room));
  // The program's own files keep following links.
  EXPECT_TRUE(probe(link));
  EXPECT_EQ(load(link).text(), "a\r\n");
  save(load(link), link);
  EXPECT_EQ(read_bytes(target), "a\r\n");
  // A folder on the way may be a link (a mount point often is).
  ASSERT_EQ(::mkdir(dir.file("room").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.file("room").c_str(), dir.file("share").c_str()), 0);
  write_bytes(dir.file("room/chat.txt"), "A\r\n");
  post(dir.file("share/chat.txt"), "taro", "hi");
  EXPECT_EQ(read_bytes(dir.file("room/chat.txt")), "taro >hi\r\nA\r\n\r\n");
}

}  // namespace
}  // namespace velodi
