// Saves cut short: a child process runs one rule and is ended with SIGKILL at its Nth call that
// changes a file (a write, a reservation, a cut to length), for N = 1, 2, ... until a run gets
// through. After every kill the files must hold what a user can rely on: every line the chat
// file held before, in order, and no NUL byte; a count that some copy wrote.
// Saves that fail: the Nth write of a rule fails, and then, while the old bytes are put back,
// the Mth write of that and the cut to the old length, in every combination. The files must
// hold the same as after a kill, and exactly what they held when everything was put back.
// Each on three disks: one that overwrites in place (the temporary folder's own), one that
// copies on write (btrfs, as the seam tells it) and a share that writes files only afresh
// (gvfs-fuse, as the seam answers opens). On the last two a save keeps a journal, and there the
// next copy's load leaves each file exactly as it was before the rule or as the rule leaves it,
// also after a kill in the middle of a write.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <tuple>

#include "errors.h"
#include "line_list.h"
#include "room.h"
#include "sys_io.h"
#include "disk_seams.h"
#include "journal_file.h"
#include "line_file.h"
#include "save_journal.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The disks the rules run on.
enum class Disk { in_place, copy_on_write, afresh };

const char* disk_name(Disk disk) {
  switch (disk) {
    case Disk::in_place: return "in_place";
    case Disk::copy_on_write: return "copy_on_write";
    case Disk::afresh: return "afresh";
  }
  return "";
}

// Makes the room files see the disk.
void use_disk(Disk disk) {
  if (disk == Disk::copy_on_write) sys_io::fstatfs_fn = test::copy_on_write_fstatfs;
  if (disk == Disk::afresh) sys_io::open_fn = test::afresh_only_open;
}

// The calls left before the one that ends the process.
int calls_left = 0;
// Whether a write that ends the process gets through half of its bytes first.
bool cut_inside_write = false;

void count_call() {
  if (--calls_left == 0) std::raise(SIGKILL);
}
ssize_t cut_pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) {
  if (cut_inside_write && calls_left == 1 && iovcnt > 0 && iov[0].iov_len > 1) {
    (void)!::pwrite(fd, iov[0].iov_base, iov[0].iov_len / 2, offset);
    std::raise(SIGKILL);
  }
  count_call();
  return sys_io::real_pwritev(fd, iov, iovcnt, offset);
}
int cut_fsync(int fd) {
  count_call();
  return sys_io::real_fsync(fd);
}
int cut_fallocate(int fd, int mode, off_t offset, off_t len) {
  count_call();
  return sys_io::real_fallocate(fd, mode, offset, len);
}
int cut_ftruncate(int fd, off_t length) {
  count_call();
  return sys_io::real_ftruncate(fd, length);
}

// A chat file of at least min_size bytes with line ends given by line_end: lines of many
// lengths, empty ones, and one line longer than the moves' chunk, the oldest line last.
std::string chat_file(std::size_t min_size, const std::string& line_end) {
  std::string bytes;
  for (int i = 0; bytes.size() < min_size; ++i) {
    if (i % 97 == 0) {
      bytes += line_end;  // an empty line
      continue;
    }
    const std::string head = "user" + std::to_string(i % 7) + " >message " + std::to_string(i) + " ";
    const std::size_t length = i == 300 ? 20000 : static_cast<std::size_t>((i * 37) % 180);
    bytes += head + std::string(length, static_cast<char>('a' + i % 26)) + line_end;
  }
  return bytes + std::string(kRoomBanner) + line_end;
}

// How the chat file must look after a kill.
enum class ChatAfterCut {
  keeps_old_lines,  // every line it held, in order; more lines may stand among them
  old_or_reset,     // as before, or the banner on top of the rest of the old bytes, or the banner
};

struct CutCase {
  const char* name;
  std::string chat_before;
  std::string log_before;
  std::function<void(const std::string& chat, const std::string& log)> rule;
  std::string chat_after;  // when the rule gets through
  std::string log_after;
  ChatAfterCut chat_after_cut;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// Whether every line of before stands in after, in the same order.
bool keeps_lines(const std::string& before, const std::string& after) {
  const LineList old_lines = LineList::from_bytes(std::string(before));
  const LineList now = LineList::from_bytes(std::string(after));
  std::size_t next = 0;
  for (std::size_t i = 0; i < now.size() && next < old_lines.size(); ++i) {
    if (now.item(i) == old_lines.item(next)) ++next;
  }
  return next == old_lines.size();
}

::testing::AssertionResult chat_is_sound(const CutCase& c, const std::string& bytes) {
  if (bytes.find('\0') != std::string::npos) {
    return ::testing::AssertionFailure() << "NUL byte at " << bytes.find('\0') << " of " << bytes.size();
  }
  if (c.chat_after_cut == ChatAfterCut::keeps_old_lines) {
    if (keeps_lines(c.chat_before, bytes)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "an old line is lost; file of " << bytes.size() << " bytes begins "
                                         << bytes.substr(0, 80);
  }
  const std::string banner = std::string(kRoomBanner) + "\r\n";
  if (bytes == c.chat_before || bytes == banner ||
      (bytes.compare(0, banner.size(), banner) == 0 && bytes.substr(banner.size()) == c.chat_before.substr(banner.size()))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "neither old nor reset; begins " << bytes.substr(0, 80);
}

// The count a chat log file holds, as a join or a leave would read it.
std::int32_t count_of(const std::string& bytes) { return parse_count(line(LineList::from_bytes(std::string(bytes)), 0)); }

// The next copy of the program to come by: it loads both files, which settles their journals.
void next_copy_loads(Disk disk, const std::string& chat, const std::string& log) {
  use_disk(disk);
  for (const std::string* path : {&chat, &log}) {
    try {
      load(*path, FileKind::room);
    } catch (const FileError& e) {
      ADD_FAILURE() << "the next copy cannot load " << *path << ": " << e.what();
    }
  }
  sys_io::restore();
}

// On a disk where saves keep a journal, after the next copy's load: both files exactly as
// before the rule or as after it, and no journal left.
void expect_before_or_after(const CutCase& c, const std::string& chat, const std::string& log,
                            const std::string& what) {
  const std::string chat_now = read_bytes(chat);
  const std::string log_now = read_bytes(log);
  EXPECT_TRUE(chat_now == c.chat_before || chat_now == c.chat_after)
      << what << ": chat file of " << chat_now.size() << " bytes, " << (keeps_lines(c.chat_before, chat_now) ? "" : "not ")
      << "keeping the old lines";
  EXPECT_TRUE(log_now == c.log_before || log_now == c.log_after) << what << ": " << log_now;
  EXPECT_FALSE(journal_there(journal_path(chat)) || journal_there(journal_path(log))) << what << ": a journal is left";
}

// Runs the rule in a child that is killed at its Nth changing call (inside it when inside).
// Answers whether it was killed (false: it ran to its end with exit status 0).
bool run_cut_at(const CutCase& c, Disk disk, const std::string& chat, const std::string& log, int n, bool inside) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sys_io::move_chunk = 16 * 1024;  // many calls for a file of a megabyte
    use_disk(disk);
    sys_io::pwritev_fn = cut_pwritev;
    sys_io::fallocate_fn = cut_fallocate;
    sys_io::ftruncate_fn = cut_ftruncate;
    sys_io::fsync_fn = cut_fsync;
    cut_inside_write = inside;
    calls_left = n;
    try {
      c.rule(chat, log);
    } catch (...) {
      std::_Exit(3);
    }
    std::_Exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "call " << n << ": the rule failed";
  return false;
}

using RuleOnDisk = std::tuple<CutCase, Disk>;

class CutSave : public ::testing::TestWithParam<RuleOnDisk> {};

TEST_P(CutSave, EveryCallCutKeepsTheOldLinesAndACountSomeCopyWrote) {
  const auto& [c, disk] = GetParam();
  const bool journaled = disk != Disk::in_place;
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  const std::string log = dir.file("log.txt");
  // Killed between calls everywhere; on the disks with a journal, inside a write too.
  for (const bool inside : {false, true}) {
    if (inside && !journaled) continue;
    int n = 1;
    for (;; ++n) {
      write_bytes(chat, c.chat_before);
      write_bytes(log, c.log_before);
      if (!run_cut_at(c, disk, chat, log, n, inside)) break;
      const std::string what = std::string("killed ") + (inside ? "inside" : "at") + " call " + std::to_string(n);
      if (journaled) {
        next_copy_loads(disk, chat, log);
        expect_before_or_after(c, chat, log, what);
      } else {
        const std::string log_now = read_bytes(log);
        EXPECT_TRUE(chat_is_sound(c, read_bytes(chat))) << what;
        EXPECT_TRUE(count_of(log_now) == count_of(c.log_before) || count_of(log_now) == count_of(c.log_after))
            << what << ": " << log_now;
      }
      if (::testing::Test::HasFailure() || n > 100000) break;
    }
    // Cuts were made in the middle of the rule, not only before it began.
    EXPECT_GT(n, 1);
    EXPECT_EQ(read_bytes(chat), c.chat_after);
    EXPECT_EQ(read_bytes(log), c.log_after);
    EXPECT_FALSE(journal_there(journal_path(chat))) << "the journal of a save that got through is left";
  }
}

// How a rule's writes fail: the write numbered failing_write (from 1) fails, writing nothing, or,
// when it is short, writing half of its bytes first and the next write failing; then, of the
// writes that put the old bytes back, the one numbered failing_put_back (0: none) fails, and so
// does every write after it; the cut to length fails when cut_fails.
struct Fault {
  int failing_write = 0;
  bool short_write = false;
  int failing_put_back = 0;
  bool cut_fails = false;
};

enum class Phase { saving, failing_next, putting_back };
Fault fault;
Phase phase = Phase::saving;
int writes = 0;      // writes of the rule's saves so far
int put_backs = 0;   // writes after the failure

ssize_t faulty_pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) {
  if (phase == Phase::saving && ++writes == fault.failing_write) {
    if (fault.short_write && iovcnt > 0 && iov[0].iov_len > 1) {
      phase = Phase::failing_next;
      return ::pwrite(fd, iov[0].iov_base, iov[0].iov_len / 2, offset);
    }
    phase = Phase::putting_back;
    errno = ENOSPC;
    return -1;
  }
  if (phase == Phase::failing_next) {
    phase = Phase::putting_back;
    errno = ENOSPC;
    return -1;
  }
  if (phase == Phase::putting_back && ++put_backs >= fault.failing_put_back && fault.failing_put_back != 0) {
    errno = EIO;
    return -1;
  }
  return sys_io::real_pwritev(fd, iov, iovcnt, offset);
}

int faulty_ftruncate(int fd, off_t length) {
  if (phase == Phase::putting_back && fault.cut_fails) {
    errno = EIO;
    return -1;
  }
  return sys_io::real_ftruncate(fd, length);
}

const std::string kBig = chat_file(1024 * 1024, "\r\n");
const std::string kBigLf = chat_file(256 * 1024, "\n");
const std::string kSmall = "A\r\nB\r\n";
const std::string kLeaveLine = "taroさんが退室しました\r\n";

const auto kRules = ::testing::Values(
        CutCase{"post_into_a_megabyte", kBig, "2\r\n", [](auto& chat, auto&) { post(chat, "taro", "hi"); },
                "taro >hi\r\n" + kBig + "\r\n", "2\r\n", ChatAfterCut::keeps_old_lines},
        CutCase{"post_of_a_line_longer_than_the_file", kSmall, "2\r\n",
                [](auto& chat, auto&) { post(chat, "taro", std::string(50, 'z')); },
                "taro >" + std::string(50, 'z') + "\r\n" + kSmall + "\r\n", "2\r\n", ChatAfterCut::keeps_old_lines},
        CutCase{"post_into_lone_line_feeds", kBigLf, "2\r\n", [](auto& chat, auto&) { post(chat, "taro", "hi"); },
                "taro >hi\r\n" + std::string(LineList::from_bytes(std::string(kBigLf)).text()) + "\r\n", "2\r\n",
                ChatAfterCut::keeps_old_lines},
        CutCase{"leave_line_and_count_down", kBig, "3\r\n",
                [](auto& chat, auto& log) { leave(chat, log, "taro"); }, kLeaveLine + kBig + "\r\n", "2\r\n",
                ChatAfterCut::keeps_old_lines},
        CutCase{"rewrite_of_a_megabyte", kBig, "2\r\n", [](auto& chat, auto&) { rewrite(chat); }, kBig + "\r\n",
                "2\r\n", ChatAfterCut::keeps_old_lines},
        CutCase{"join_from_nine", kSmall, "9\r\n", [](auto&, auto& log) { join(log); }, kSmall, "10\r\n",
                ChatAfterCut::keeps_old_lines},
        CutCase{"count_down_from_ten", kSmall, "10\r\nextra line\r\n", [](auto&, auto& log) { count_down(log); },
                kSmall, "9\r\n", ChatAfterCut::keeps_old_lines},
        CutCase{"reset_of_a_megabyte", kBig, "0\r\n", [](auto& chat, auto&) { reset(chat); },
                std::string(kRoomBanner) + "\r\n", "0\r\n", ChatAfterCut::old_or_reset});

const auto kDisks = ::testing::Values(Disk::in_place, Disk::copy_on_write, Disk::afresh);

std::string row_name(const ::testing::TestParamInfo<RuleOnDisk>& row) {
  return std::string(std::get<0>(row.param).name) + "_" + disk_name(std::get<1>(row.param));
}

INSTANTIATE_TEST_SUITE_P(Rules, CutSave, ::testing::Combine(kRules, kDisks), row_name);

class FailedSave : public ::testing::TestWithParam<RuleOnDisk> {
 protected:
  void TearDown() override { sys_io::restore(); }
};

TEST_P(FailedSave, EveryDoubleFaultKeepsTheOldLinesAndACountSomeCopyWrote) {
  const auto& [c, disk] = GetParam();
  const bool journaled = disk != Disk::in_place;
  TempDir dir;
  const std::string chat = dir.file("chat.txt");
  const std::string log = dir.file("log.txt");
  // Runs the rule with the fault; answers whether the fault came (false: the rule got through
  // before the failing write), and then how many writes followed the failure.
  const auto run_with = [&](const Fault& f, int* writes_after) {
    write_bytes(chat, c.chat_before);
    write_bytes(log, c.log_before);
    fault = f;
    phase = Phase::saving;
    writes = 0;
    put_backs = 0;
    use_disk(disk);
    sys_io::pwritev_fn = faulty_pwritev;
    sys_io::ftruncate_fn = faulty_ftruncate;
    sys_io::move_chunk = 128 * 1024;  // some writes for a file of a megabyte, each failed in turn
    bool raised = false;
    try {
      c.rule(chat, log);
    } catch (const EWriteError&) {
      raised = true;
    }
    sys_io::restore();
    *writes_after = put_backs;
    const bool came = phase != Phase::saving;
    EXPECT_EQ(raised, came) << "the write error is raised exactly when a write failed";
    return came;
  };
  const auto check = [&](const Fault& f) {
    const std::string what = "write " + std::to_string(f.failing_write) + (f.short_write ? " (short)" : "") +
                             ", put-back write " + std::to_string(f.failing_put_back) +
                             (f.cut_fails ? ", cut fails" : "");
    if (journaled) {
      next_copy_loads(disk, chat, log);
      expect_before_or_after(c, chat, log, what);
      return;
    }
    const std::string chat_now = read_bytes(chat);
    const std::string log_now = read_bytes(log);
    EXPECT_TRUE(chat_is_sound(c, chat_now)) << what;
    EXPECT_TRUE(count_of(log_now) == count_of(c.log_before) || count_of(log_now) == count_of(c.log_after))
        << what << ": " << log_now;
    if (f.failing_put_back == 0 && !f.cut_fails) {
      // Everything put back: each file as before its failed save, or as the rule leaves it.
      EXPECT_TRUE(chat_now == c.chat_before || chat_now == c.chat_after) << what;
      EXPECT_TRUE(log_now == c.log_before || log_now == c.log_after) << what;
    } else if (f.failing_put_back == 0) {
      // Put back but not cut: the old file whole, maybe a piece of the new content after it.
      EXPECT_TRUE(chat_now.compare(0, c.chat_before.size(), c.chat_before) == 0 || chat_now == c.chat_after ||
                  c.chat_after_cut == ChatAfterCut::old_or_reset)
          << what;
    }
  };
  int failing = 1;
  for (;; ++failing) {
    int after = 0;
    if (!run_with(Fault{failing, false, 0, false}, &after)) break;
    check(Fault{failing, false, 0, false});
    // Every write that puts back, and none, each with a cut that works and one that fails.
    for (int put_back = 0; put_back <= after; ++put_back) {
      for (const bool cut_fails : {false, true}) {
        const Fault f{failing, false, put_back, cut_fails};
        int ignored = 0;
        run_with(f, &ignored);
        check(f);
      }
    }
    // A write that gets through half its bytes before the next one fails, all put back.
    for (const bool cut_fails : {false, true}) {
      const Fault f{failing, true, 0, cut_fails};
      int ignored = 0;
      run_with(f, &ignored);
      check(f);
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(failing, 1) << "no write failed";
  EXPECT_EQ(read_bytes(chat), c.chat_after);
  EXPECT_EQ(read_bytes(log), c.log_after);
}

INSTANTIATE_TEST_SUITE_P(Rules, FailedSave, ::testing::Combine(kRules, kDisks), row_name);

}  // namespace
}  // namespace velodi
