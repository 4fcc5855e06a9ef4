// Loading, saving, probing and deleting line files: bytes, errors, saves that fail, and the
// holds that keep copies in other processes (and in this one) from seeing half a file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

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
