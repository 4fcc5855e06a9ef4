// Loading, saving, probing and deleting line files: bytes, errors, saves that fail, and the
// holds that keep copies in other processes (and in this one) from seeing half a file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"
#include "file_hold.h"
#include "line_file.h"
#include "sys_io.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

template <typename Error, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

LineList list_of(std::initializer_list<const char*> lines) {
  LineList list;
  for (const char* l : lines) list.add(l);
  return list;
}

TEST(LoadSave, RoundTripsBytes) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "a\r\nb\r\n");
  save(load(f), f);
  EXPECT_EQ(read_bytes(f), "a\r\nb\r\n");

  write_bytes(f, "a\nb");
  save(load(f), f);
  EXPECT_EQ(read_bytes(f), "a\r\nb\r\n");

  save(LineList(), f);
  EXPECT_EQ(read_bytes(f), "");
  EXPECT_TRUE(load(f).empty());
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A load handed the storage of an earlier list reads and indexes into it instead of fresh
// memory: the lines keep it when the bytes are their file form already, or when their form
// (other line ends made CR LF) fits into it; when the form does not fit, the storage is let go
// before the form's own is had, so that the two are never held at once.
TEST(LoadSave, ALoadIntoAnEarlierBufferReusesItsStorage) {
  struct {
    const char* what;
    std::string bytes;
    std::string shown;
    std::size_t lines;
    const char* second;
    bool lines_take_it;
  } const cases[] = {
      {"file form", "a\r\nb\r\n", "a\r\nb\r\n", 2, "b", true},
      {"other line ends", "a\nb", "a\r\nb\r\n", 2, "b", true},
      {"lone line feeds whose form does not fit", std::string(30000, '\n'), repeated("\r\n", 30000), 30000, "",
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string f = dir.file("chat.txt");
    write_bytes(f, c.bytes);
    LineList::Storage spare{"left from before", {}};
    spare.text.reserve(1 << 16);
    spare.index.reserve(64);
    const char* const storage = spare.text.data();
    const std::size_t* const index = spare.index.data();
    FileStamp stamp;
    auto lines = load_if_changed(f, &stamp, FileKind::own, &spare);
    ASSERT_TRUE(lines) << c.what;
    EXPECT_TRUE(lines->text() == c.shown) << c.what;
    EXPECT_EQ(lines->size(), c.lines) << c.what;
    EXPECT_EQ(lines->item(1), c.second) << c.what;
    // Never kept in the spare beside the lines.
    EXPECT_LT(spare.text.capacity(), std::size_t{1} << 16) << c.what;
    const LineList::Storage given_up = lines->release();
    if (c.lines_take_it) {
      EXPECT_EQ(given_up.text.data(), storage) << c.what;  // the lines stood in it
      EXPECT_EQ(given_up.index.data(), index) << c.what;   // the index was built in it
    }
    // Unchanged: nothing is read, and the spare storage stays as it is.
    const std::string before = spare.text;
    EXPECT_FALSE(load_if_changed(f, &stamp, FileKind::own, &spare)) << c.what;
    EXPECT_EQ(spare.text, before) << c.what;
  }
}

// A chat file read again after another copy changed it: when it holds new lines on top of the
// lines shown (and maybe below them), the new list stands in the shown list's buffer, sharing
// its bytes; whatever the change, the lines are the file's, byte for byte, as a load gives them.
struct AroundCase {
  const char* name;
  std::string shown;  // the file as first read
  std::function<std::string(const std::string&)> change;
  bool shares;  // the new lines stand in the shown list's buffer
};

void PrintTo(const AroundCase& c, std::ostream* os) { *os << c.name; }

class ReadAgain : public ::testing::TestWithParam<AroundCase> {};

// A chat file of lines numbered from `from`, about `bytes` long.
std::string chat_lines(std::size_t bytes, int from = 0) {
  std::string text;
  for (int i = from; text.size() < bytes; ++i) text += "taro >line " + std::to_string(i) + "\r\n";
  return text;
}

// Bytes handed back by pread(2) since the count was last set to 0, on any thread (a long
// comparison reads its second half on a side thread).
std::atomic<std::size_t> bytes_read{0};
ssize_t counting_pread(int fd, void* buf, std::size_t count, off_t offset) {
  const ssize_t n = ::pread(fd, buf, count, offset);
  if (n > 0) bytes_read += static_cast<std::size_t>(n);
  return n;
}

TEST_P(ReadAgain, GivesTheFilesLinesAndSharesTheShownBytesWhenOnlyLinesCameAround) {
  const AroundCase& c = GetParam();
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, c.shown);
  FileStamp stamp;
  LineList::Storage spare;
  const std::optional<LineList> shown = load_if_changed(f, &stamp, FileKind::room, &spare);
  ASSERT_TRUE(shown);
  const std::string shown_bytes(shown->text());
  // As the window's loads do: the shown list knows its last line with text, which a list made
  // around it carries over where it can.
  static_cast<void>(shown->last_item_with_text());

  const std::string now = c.change(c.shown);
  write_bytes(f, now);
  bytes_read = 0;
  sys_io::pread_fn = counting_pread;
  const std::optional<LineList> again = load_if_changed(f, &stamp, FileKind::room, &spare, &*shown);
  sys_io::restore();
  ASSERT_TRUE(again);
  // Lines found around the shown ones cost one read of each byte of the file (and the one-byte
  // looks past its end).
  if (c.shares) {
    EXPECT_LE(bytes_read, now.size() + 8);
  }
  const LineList expected = load(f, FileKind::room);
  EXPECT_EQ(again->text(), expected.text());
  ASSERT_EQ(again->size(), expected.size());
  for (std::size_t i = expected.size(); i-- > 0;) ASSERT_EQ(again->item(i), expected.item(i)) << i;
  EXPECT_EQ(again->last_item_with_text(), expected.last_item_with_text());
  const std::string_view text = again->text();
  const bool shares = shown->text().data() >= text.data() && shown->text().data() < text.data() + text.size();
  EXPECT_EQ(shares, c.shares);
  EXPECT_EQ(shown->text(), shown_bytes);  // the shown lines are as they were

  // A second list around the same shown lines cannot take the same room again.
  write_bytes(f, "hanako >again\r\n" + c.shown);
  const std::optional<LineList> other = load_if_changed(f, &stamp, FileKind::room, &spare, &*shown);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->text(), "hanako >again\r\n" + c.shown);
  EXPECT_EQ(again->text(), expected.text());
  EXPECT_EQ(shown->text(), shown_bytes);
}

const std::string kSmall = chat_lines(2000);
const std::string kLarge = chat_lines(3 << 20);  // several read parts

INSTANTIATE_TEST_SUITE_P(
    Changes, ReadAgain,
    ::testing::Values(
        AroundCase{"a_post", kSmall, [](const std::string& s) { return "jiro >hi\r\n" + s; }, true},
        AroundCase{"a_post_and_its_empty_line_below", kSmall,
                   [](const std::string& s) { return "jiro >hi\r\n" + s + "\r\n"; }, true},
        AroundCase{"several_posts", kSmall, [](const std::string& s) { return chat_lines(500, 9000) + s; }, true},
        AroundCase{"an_empty_line_below_only", kSmall, [](const std::string& s) { return s + "\r\n"; }, true},
        AroundCase{"a_line_with_text_below", kSmall, [](const std::string& s) { return "jiro >hi\r\n" + s + "hana >\r\n"; },
                   true},
        AroundCase{"a_post_above_lines_without_text", "\r\n \t\r\n\r\n",
                   [](const std::string& s) { return "jiro >hi\r\n" + s + "\r\n"; }, true},
        AroundCase{"the_same_bytes_written_again", kSmall, [](const std::string& s) { return s; }, true},
        AroundCase{"the_newest_line_posted_again", kSmall,
                   [](const std::string& s) { return s.substr(0, s.find('\n') + 1) + s; }, true},
        AroundCase{"a_post_into_a_large_file", kLarge, [](const std::string& s) { return "jiro >hi\r\n" + s; }, true},
        AroundCase{"a_line_longer_than_a_read_part_on_top", kLarge,
                   [](const std::string& s) { return "jiro >" + std::string(300 << 10, 'x') + "\r\n" + s; }, true},
        AroundCase{"more_on_top_than_there_is_room", kSmall,
                   [](const std::string& s) { return chat_lines(1 << 20, 9000) + s; }, false},
        AroundCase{"a_line_changed_in_the_middle", kSmall,
                   [](const std::string& s) {
                     std::string changed = "jiro >hi\r\n" + s;
                     changed[changed.size() / 2] = '#';
                     return changed;
                   },
                   false},
        AroundCase{"a_byte_changed_far_down_a_large_file", kLarge,
                   [](const std::string& s) {
                     std::string changed = "jiro >hi\r\n" + s;
                     changed[changed.size() - 100] = '#';
                     return changed;
                   },
                   false},
        AroundCase{"the_last_line_gone", kSmall,
                   [](const std::string& s) { return "jiro >hi\r\n" + s.substr(0, s.size() - 5) + "\r\n"; },
                   false},
        AroundCase{"a_reset", kSmall, [](const std::string&) { return std::string("--Velodi2 ChatSystem--\r\n"); }, false},
        AroundCase{"a_post_with_a_bare_lf", kSmall, [](const std::string& s) { return "jiro >hi\n" + s; }, false},
        AroundCase{"a_nul_below", kSmall, [](const std::string& s) { return s + std::string(1, '\0') + "x\r\n"; },
                   false}),
    [](const ::testing::TestParamInfo<AroundCase>& row) { return std::string(row.param.name); });

// A probe and load of a file read whole hands its first whole lines on ahead of the rest, once:
// the lines of the first part, a prefix of the file's lines, and never a line cut short. A file
// as last seen, one read around the lines shown, and one no longer than that part give none.
TEST(LoadSave, TheFirstLinesOfALargeFileComeAheadOfTheRest) {
  TempDir dir;
  const std::string path = dir.file("chat.txt");
  std::string big;
  for (int i = 0; big.size() < 3 * FileHold::kReadPart; ++i) big += "taro >line " + std::to_string(i) + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    bool again;      // loaded a second time, unchanged
    bool around;     // loaded with its own lines shown, after a line came on top
    bool expected;   // whether first lines come
  };
  for (const Case& c : {Case{"a file of three parts", big, false, false, true},
                        Case{"a file of one part", "taro >small\r\n", false, false, false},
                        Case{"a file as last seen", big, true, false, false},
                        Case{"a file read around the lines shown", big, false, true, false}}) {
    SCOPED_TRACE(c.what);
    write_bytes(path, c.bytes);
    FileStamp stamp;
    bool found = false;
    std::optional<LineList> shown;
    if (c.again || c.around) shown = probe_and_load_if_changed(path, &found, &stamp, FileKind::room);
    if (c.around) write_bytes(path, "jiro >new\r\n" + c.bytes);
    std::vector<LineList> firsts;
    const auto lines = probe_and_load_if_changed(path, &found, &stamp, FileKind::room, nullptr,
                                                 c.around ? &*shown : nullptr,
                                                 [&](LineList first) { firsts.push_back(std::move(first)); });
    ASSERT_TRUE(found);
    ASSERT_EQ(firsts.size(), c.expected ? 1U : 0U);
    if (!c.expected) continue;
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->text(), c.bytes);
    const LineList& first = firsts.front();
    EXPECT_GT(first.size(), 1U);
    EXPECT_LE(first.text().size(), FileHold::kReadPart);
    EXPECT_EQ(c.bytes.substr(0, first.text().size()), first.text());  // whole lines, from the start
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first.item(i), lines->item(i)) << i;
  }
}

TEST(LoadSave, SaveCreatesAMissingFile) {
  TempDir dir;
  save(list_of({"x"}), dir.file("new.txt"));
  EXPECT_EQ(read_bytes(dir.file("new.txt")), "x\r\n");
}

TEST(LoadSave, ShorterSaveCutsTheOldTail) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, std::string(5000, 'q') + "\r\n");
  save(list_of({"short"}), f);
  EXPECT_EQ(read_bytes(f), "short\r\n");
}

TEST(LoadSave, SaveReplacesInPlaceAndCreatesNothingElse) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "old\r\n");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);

  save(list_of({"new", "lines"}), f);

  struct stat after {};
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"chat.txt"});
}

TEST(LoadSaveErrors, MessagesNameThePathAsPassed) {
  TempDir dir;
  const std::string missing = dir.file("missing.txt");
  const std::string no_folder = dir.file("no/such/folder.txt");
  EXPECT_EQ(message_of<EFOpenError>([&] { load(missing); }), "ファイル " + missing + " は開けません");
  EXPECT_EQ(message_of<EFOpenError>([&] { load(""); }), "ファイル  は開けません");
  EXPECT_EQ(message_of<EFOpenError>([&] { load(dir.path()); }), "ファイル " + dir.path() + " は開けません");
  EXPECT_EQ(message_of<EFCreateError>([&] { save(LineList(), ""); }), "ファイル  を作成できません");
  EXPECT_EQ(message_of<EFCreateError>([&] { save(LineList(), no_folder); }),
            "ファイル " + no_folder + " を作成できません");
  EXPECT_EQ(message_of<EFCreateError>([&] { save(LineList(), dir.path()); }),
            "ファイル " + dir.path() + " を作成できません");
  EXPECT_FALSE(test::exists(missing));
}

TEST(LoadSaveErrors, ReadOnlyFileCannotBeSaved) {
  TempDir dir;
  const std::string f = dir.file("ro.txt");
  write_bytes(f, "keep\r\n");
  ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Root may write any file, so the attempt runs in a child as an ordinary user.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(9);
    const std::string expected = "ファイル " + f + " を作成できません";
    const bool save_refused = message_of<EFCreateError>([&] { save(list_of({"x"}), f); }) == expected;
    const bool modify_refused =
        message_of<EFCreateError>([&] { modify(f, [](const LineList& l) -> FileContent { return {l.text()}; }); }) == expected;
    const bool load_works = load(f).text() == "keep\r\n";
    std::_Exit(save_refused && modify_refused && load_works ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "save, modify and load of a read-only file";
  EXPECT_EQ(read_bytes(f), "keep\r\n");
}

TEST(ProbeDelete, AnswersWithoutRaising) {
  TempDir dir;
  const std::string f = dir.file("there.txt");
  write_bytes(f, "");
  EXPECT_TRUE(probe(f));
  EXPECT_FALSE(probe(dir.file("missing.txt")));
  EXPECT_FALSE(probe(""));
  EXPECT_FALSE(probe(dir.path()));
  EXPECT_TRUE(delete_file(f));
  EXPECT_FALSE(delete_file(f));
  EXPECT_FALSE(probe(f));
}

TEST(ProbeDelete, AFifoIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(probe(fifo));
  EXPECT_EQ(message_of<EFOpenError>([&] { load(fifo); }), "ファイル " + fifo + " は開けません");
  EXPECT_EQ(message_of<EFCreateError>([&] { save(list_of({"x"}), fifo); }), "ファイル " + fifo + " を作成できません");
}

// A read-modify-write asks a FUSE client to read the file afresh (it sets the file's time, which
// makes the client drop the attributes it keeps); on a local file system it leaves the file as
// it was when its change writes nothing.
class CachedByTheClient : public ::testing::Test {
 protected:
  void TearDown() override { sys_io::restore(); }
};

TEST_F(CachedByTheClient, OnlyAFuseMountIsAskedToReadAfresh) {
  struct {
    const char* what;
    bool fuse;
    bool time_set;
  } const cases[] = {{"local", false, false}, {"FUSE", true, true}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string f = dir.file("chat.txt");
    write_bytes(f, "A\r\n");
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old_times, 0), 0);
    static bool on_fuse = false;
    on_fuse = c.fuse;
    sys_io::fstatfs_fn = [](int fd, struct statfs* buf) {
      const int rc = sys_io::real_fstatfs(fd, buf);
      if (on_fuse) buf->f_type = 0x65735546;
      return rc;
    };
    EXPECT_THROW(modify(f, [](const LineList&) -> FileContent { throw std::runtime_error("no"); }), std::runtime_error)
        << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime != 1000000000, c.time_set) << c.what;
    EXPECT_EQ(read_bytes(f), "A\r\n") << c.what;
    sys_io::restore();
  }
}

// A network share reports another client's open as a sharing violation on open itself.
class SharingViolation : public ::testing::Test {
 protected:
  void TearDown() override { sys_io::restore(); }
};

int violations_left = 0;
int open_with_violations(const char* path, int flags, mode_t mode) {
  if (violations_left != 0) {
    if (violations_left > 0) --violations_left;
    errno = violations_left % 2 == 0 ? EBUSY : ETXTBSY;
    return -1;
  }
  return ::open(path, flags, mode);
}

TEST_F(SharingViolation, AShortOneIsWaitedOutALongOneFailsAsContention) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, "a\r\n");
  sys_io::open_fn = open_with_violations;
  violations_left = 3;
  EXPECT_EQ(load(f).text(), "a\r\n");
  violations_left = 3;
  EXPECT_TRUE(probe(f));
  violations_left = 3;
  save(list_of({"b"}), f);
  EXPECT_EQ(read_bytes(f), "b\r\n");

  violations_left = -1;  // for ever
  EXPECT_EQ(message_of<EFOpenError>([&] { load(f); }), "ファイル " + f + " は開けません");
  EXPECT_FALSE(probe(f));
  EXPECT_EQ(message_of<EFCreateError>([&] { save(list_of({"c"}), f); }), "ファイル " + f + " を作成できません");
  violations_left = 0;
  EXPECT_EQ(read_bytes(f), "b\r\n");
}

// A save that cannot write its whole content keeps the previous bytes.
class FailingSave : public ::testing::Test {
 protected:
  void TearDown() override { sys_io::restore(); }
  // A previous content with irregular breaks, so that the bytes put back must be the raw ones.
  const std::string previous_ = "first\nsecond\r\nthird";
};

// Writes in short pieces, and the write numbered writes_before_failure fails with EIO once.
int writes_before_failure = 0;
ssize_t pwrite_then_fail(int fd, const iovec* iov, int iovcnt, off_t offset) {
  if (writes_before_failure-- == 0) {
    errno = EIO;
    return -1;
  }
  if (iovcnt == 0) return 0;
  return ::pwrite(fd, iov[0].iov_base, std::min<std::size_t>(iov[0].iov_len, 3), offset);
}

// A read-modify-write that puts a line on top, as a post does.
void post_like_modify(const std::string& f) {
  modify(f, [](const LineList& old) -> FileContent { return {"new top line\r\n", old.text(), "\r\n"}; });
}

TEST_F(FailingSave, WriteErrorMidwayPutsPreviousBytesBack) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  for (const bool whole_save : {true, false}) {
    write_bytes(f, previous_);
    writes_before_failure = 2;  // two short writes land, then one fails
    sys_io::pwritev_fn = pwrite_then_fail;
    const std::string message = whole_save
                                    ? message_of<EWriteError>([&] { save(list_of({"a much longer new content"}), f); })
                                    : message_of<EWriteError>([&] { post_like_modify(f); });
    sys_io::pwritev_fn = sys_io::real_pwritev;
    EXPECT_EQ(message, "ストリームへの書き込みエラー");
    EXPECT_EQ(read_bytes(f), previous_) << (whole_save ? "save" : "modify");
  }
}

TEST_F(FailingSave, NoSpaceToReserveChangesNothing) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, previous_);
  sys_io::fallocate_fn = [](int, int, off_t, off_t) {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(message_of<EWriteError>([&] { save(list_of({"longer than before, needs room"}), f); }),
            "ストリームへの書き込みエラー");
  EXPECT_EQ(read_bytes(f), previous_);
}

// A file system that copies on write, as fstatfs tells it: a save that moves old lines (a post)
// or writes much checks its free space first and fails before its first write when the space
// does not cover all it writes; one that only appends (the rewrite) or writes one small call
// goes on, and so does everything on a file system that overwrites in place.
struct FreeSpace {
  __fsword_t type;
  unsigned long long free_bytes;
};
FreeSpace free_space;
int writes_made = 0;

TEST_F(FailingSave, OnACopyOnWriteFileSystemTheFreeSpaceMustCoverWhatIsWritten) {
  constexpr __fsword_t kBtrfs = 0x9123683E;
  constexpr __fsword_t kExt4 = 0xEF53;
  const std::string big = std::string(200000, 'o') + "\r\n";
  struct {
    const char* what;
    FreeSpace space;
    std::function<void(const std::string&)> save_it;
    bool refused;
  } const cases[] = {
      {"post, btrfs, little free", {kBtrfs, 100000}, post_like_modify, true},
      {"post, btrfs, plenty free", {kBtrfs, 100u << 20}, post_like_modify, false},
      {"post, ext4, little free", {kExt4, 100000}, post_like_modify, false},
      {"whole large save, btrfs, little free", {kBtrfs, 100000},
       [](const std::string& f) { save(list_of({std::string(100000, 'n').c_str()}), f); }, true},
      {"append, btrfs, nothing free", {kBtrfs, 0},
       [](const std::string& f) {
         modify(f, [](const LineList& old) -> FileContent { return {old.text(), "\r\n"}; });
       },
       false},
      {"small count, btrfs, nothing free", {kBtrfs, 0}, [](const std::string& f) { save(list_of({"7"}), f); },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string f = dir.file("chat.txt");
    write_bytes(f, big);
    free_space = c.space;
    writes_made = 0;
    sys_io::fstatfs_fn = [](int fd, struct statfs* buf) {
      const int rc = sys_io::real_fstatfs(fd, buf);
      buf->f_type = free_space.type;
      buf->f_bsize = 4096;
      buf->f_bavail = free_space.free_bytes / 4096;
      return rc;
    };
    sys_io::pwritev_fn = [](int fd, const iovec* iov, int iovcnt, off_t offset) {
      ++writes_made;
      return sys_io::real_pwritev(fd, iov, iovcnt, offset);
    };
    const std::string message = message_of<EWriteError>([&] { c.save_it(f); });
    sys_io::restore();
    if (c.refused) {
      EXPECT_EQ(message, "ストリームへの書き込みエラー") << c.what;
      EXPECT_EQ(writes_made, 0) << c.what;
      EXPECT_TRUE(read_bytes(f) == big) << c.what << ": the file changed";
    } else {
      EXPECT_EQ(message, "no error") << c.what;
      EXPECT_GT(writes_made, 0) << c.what;
    }
  }
}

TEST_F(FailingSave, FileSizeLimitInAChildKeepsTheFile) {
  TempDir dir;
  const std::string f = dir.file("chat.txt");
  write_bytes(f, previous_);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child only: a limit just above the current size.
    ignore_file_size_signal();
    rlimit limit{static_cast<rlim_t>(previous_.size() + 4), static_cast<rlim_t>(previous_.size() + 4)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      save(list_of({std::string(100, 'n').c_str()}), f);
    } catch (const EWriteError&) {
      std::_Exit(7);
    } catch (...) {
      std::_Exit(8);
    }
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 7) << "expected the write error";
  EXPECT_EQ(read_bytes(f), previous_);
}

}  // namespace
}  // namespace velodi
