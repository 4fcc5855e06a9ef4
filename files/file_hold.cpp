#include "file_hold.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <new>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "errors.h"
#include "journal_file.h"
#include "save_journal.h"
#include "share_answer.h"
#include "share_kind.h"
#include "side_thread.h"
#include "sys_io.h"

namespace velodi {

namespace sys_io {
namespace {
// The answer of a call on a room file, noted as the share's answer (share_answer.h).
template <typename T>
T answer(T result) {
  note_answer();
  return result;
}
}  // namespace

int real_open(const char* path, int flags, mode_t mode) { return answer(::open(path, flags, mode)); }
ssize_t real_pread(int fd, void* buf, std::size_t count, off_t offset) {
  return answer(::pread(fd, buf, count, offset));
}
ssize_t real_pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) {
  return answer(::pwritev(fd, iov, iovcnt, offset));
}
int real_fallocate(int fd, int mode, off_t offset, off_t len) { return answer(::fallocate(fd, mode, offset, len)); }
int real_ftruncate(int fd, off_t length) { return answer(::ftruncate(fd, length)); }
int real_fstatfs(int fd, struct statfs* buf) { return ::fstatfs(fd, buf); }
int real_fsync(int fd) { return answer(::fsync(fd)); }
int real_clone(int dest_fd, int src_fd, off_t length) {
  file_clone_range range{};
  range.src_fd = src_fd;
  range.src_length = static_cast<std::uint64_t>(length);
  return answer(::ioctl(dest_fd, FICLONERANGE, &range));
}

namespace {
constexpr std::size_t kMoveChunk = 64 * 1024;
}  // namespace

int (*open_fn)(const char*, int, mode_t) = real_open;
ssize_t (*pread_fn)(int, void*, std::size_t, off_t) = real_pread;
ssize_t (*pwritev_fn)(int, const iovec*, int, off_t) = real_pwritev;
int (*fallocate_fn)(int, int, off_t, off_t) = real_fallocate;
int (*ftruncate_fn)(int, off_t) = real_ftruncate;
int (*fstatfs_fn)(int, struct statfs*) = real_fstatfs;
int (*fsync_fn)(int) = real_fsync;
int (*clone_fn)(int, int, off_t) = real_clone;
std::size_t move_chunk = kMoveChunk;

void restore() {
  open_fn = real_open;
  pread_fn = real_pread;
  pwritev_fn = real_pwritev;
  fallocate_fn = real_fallocate;
  ftruncate_fn = real_ftruncate;
  fstatfs_fn = real_fstatfs;
  fsync_fn = real_fsync;
  clone_fn = real_clone;
  move_chunk = kMoveChunk;
}
}  // namespace sys_io

namespace {

using Clock = std::chrono::steady_clock;
// The wait for a hold in the way: a base, plus the time the whole file takes at the slowest
// share speed, within a cap.
constexpr auto kBaseWait = std::chrono::milliseconds(1000);
constexpr auto kLongestWait = std::chrono::milliseconds(30000);
constexpr double kSlowestBytesPerSecond = 5e6;
// The pause before a save that a share did not put in place is made again.
constexpr auto kNotLandedPause = std::chrono::milliseconds(50);
constexpr auto kFirstSleep = std::chrono::milliseconds(1);
constexpr auto kLongestSleep = std::chrono::milliseconds(20);
constexpr auto kLongestShareSleep = std::chrono::milliseconds(250);

// A network share reports another client's open as a sharing violation on open itself.
bool is_contention(int err) { return err == EBUSY || err == ETXTBSY; }

// A share that cannot open a file for reading and writing at once says so on the open.
bool is_unsupported(int err) { return err == EOPNOTSUPP || err == ENOTSUP; }

int kind_flags(FileKind kind) { return kind == FileKind::room ? O_NOFOLLOW | O_NOCTTY : 0; }

int open_flags(HoldMode mode, FileKind kind) {
  const int flags = O_CLOEXEC | kind_flags(kind);
  switch (mode) {
    case HoldMode::read: return O_RDONLY | flags;
    case HoldMode::create: return O_RDWR | O_CREAT | flags;
    case HoldMode::read_write: return O_RDWR | flags;
  }
  return O_RDONLY | flags;
}

flock whole_file(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however it grows
  lock.l_pid = 0;  // required for OFD locks
  return lock;
}

// Outcome of one attempt to open and lock.
enum class Attempt { held, busy_reader, busy_writer, missing, failed };

// Whether a room file that is missing is waited for: a read-modify-write of it. Another
// machine's client can replace the file by removing it and renaming its new content into place
// (gvfs does), so it is missing for a moment in the middle of that copy's save; a load or a
// save of our own is not held up by it.
bool waits_for_missing(HoldMode mode, FileKind kind) { return mode == HoldMode::read_write && kind == FileKind::room; }

// The longest hold of a room file (or its lock file) on a network share lately, in Clock ticks
// (see recent_hold_length), and how many such holds a wait allows for, one after the other: the
// ten copies of a busy room that post at one moment, four times over, since turns are not taken
// strictly in order and a share's server slows further while many copies wait on it.
std::atomic<Clock::rep> recent_hold_ticks{0};
constexpr int kHoldsInTheWay = 40;

// How long to wait for a hold in the way on a file of this size.
Clock::duration wait_budget(off_t size) {
  const double seconds = static_cast<double>(std::max<off_t>(size, 0)) / kSlowestBytesPerSecond;
  const auto extra = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const Clock::duration queue = kHoldsInTheWay * recent_hold_length();
  return std::min<Clock::duration>(kBaseWait + extra + queue, kLongestWait);
}

// Why an open of path failed with err, for an attempt in mode. When the file is held by another
// client of a share, *size is its size.
Attempt refused_open(int err, const std::string& path, HoldMode mode, FileKind kind, Refusal* why, off_t* size) {
  if (is_contention(err)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) *size = st.st_size;
    return Attempt::busy_writer;
  }
  *why = Refusal::unavailable;
  if (err == ENOENT && waits_for_missing(mode, kind)) return Attempt::missing;
  // An existing file that we may read but not write fails as a save would, not as a load.
  if (mode != HoldMode::read && (err == EACCES || err == EPERM || err == EROFS)) {
    const int probe_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | kind_flags(kind));
    if (probe_fd >= 0) {
      ::close(probe_fd);
      *why = Refusal::not_writable;
    }
  }
  return Attempt::failed;
}

// Checks that fd, opened with O_NONBLOCK, is a regular file and makes it blocking again, keeping
// the flags in keep; tells its size. Closes it and answers false otherwise.
bool regular_file(int fd, int keep, off_t* size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, keep) != 0) {
    ::close(fd);
    return false;
  }
  *size = st.st_size;
  return true;
}

// Takes the lock of the given type on fd. On held the lock is taken; otherwise fd is closed and
// the answer tells who is in the way.
Attempt lock(int fd, short type, Refusal* why) {
  flock whole = whole_file(type);
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return Attempt::held;
  const int err = errno;
  Attempt result = Attempt::failed;
  if (err == EAGAIN || err == EACCES) {
    // Ask who is in the way: a save (write lock) or a load or probe (read lock).
    flock other = whole_file(type);
    result = Attempt::busy_writer;
    if (::fcntl(fd, F_OFD_GETLK, &other) == 0 && other.l_type == F_RDLCK) result = Attempt::busy_reader;
  } else {
    *why = Refusal::unavailable;
  }
  ::close(fd);
  return result;
}

// Whether path names something that its file system, asked afresh, says is there.
bool there_on_share(const std::string& path, FileKind kind) {
  struct statx sx {};
  const int follow = kind == FileKind::room ? AT_SYMLINK_NOFOLLOW : 0;
  const int asked = ::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC | follow, STATX_TYPE, &sx);
  const int err = errno;
  note_answer();
  return asked == 0 || err != ENOENT;
}

// One attempt on a share that writes files only afresh, without waiting: the lock is taken
// through a write-only open for appending (which truncates nothing, and nothing is written
// through it), then a read-only open is made to read the file through. On held, *fd is the
// locked descriptor and *read_fd the other.
Attempt try_afresh(const std::string& path, HoldMode mode, FileKind kind, int* fd, int* read_fd, Refusal* why,
                   off_t* size) {
  // Such a client opens a file for appending by creating it when its server has none, even
  // where this machine's cache still says it is there: a file that another machine is replacing
  // at this moment would come back empty. The server is asked first; a race with the server is
  // left to the lock file and the check of what is read (see line_file.h).
  if (mode == HoldMode::read_write && !there_on_share(path, kind)) return refused_open(ENOENT, path, mode, kind, why, size);
  const int create = mode == HoldMode::create ? O_CREAT : 0;
  *fd = sys_io::open_fn(path.c_str(), O_WRONLY | O_APPEND | create | O_CLOEXEC | O_NONBLOCK | kind_flags(kind), 0666);
  if (*fd < 0) return refused_open(errno, path, mode, kind, why, size);
  if (!regular_file(*fd, O_APPEND, size)) {
    *why = Refusal::unavailable;
    return Attempt::failed;
  }
  const Attempt locked = lock(*fd, F_WRLCK, why);
  if (locked != Attempt::held) return locked;
  *read_fd = sys_io::open_fn(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | kind_flags(kind), 0);
  off_t read_size = 0;
  if (*read_fd < 0 || !regular_file(*read_fd, 0, &read_size)) {
    const int err = errno;
    ::close(*fd);
    if (*read_fd < 0) return refused_open(err, path, HoldMode::read, kind, why, size);
    *why = Refusal::unavailable;
    return Attempt::failed;
  }
  return Attempt::held;
}

// One attempt without waiting. On held, *fd is the locked descriptor, and *read_fd another one
// to read through when the share writes files only afresh. When the file is opened but held by
// another, *size is its size.
Attempt try_once(const std::string& path, HoldMode mode, FileKind kind, int* fd, int* read_fd, Refusal* why,
                 off_t* size) {
  // O_NONBLOCK: a path naming a FIFO or a device must not hang the open; it is refused below.
  // A symbolic link refused by O_NOFOLLOW fails with ELOOP, which is no contention.
  *fd = sys_io::open_fn(path.c_str(), open_flags(mode, kind) | O_NONBLOCK, 0666);
  if (*fd < 0) {
    const int err = errno;
    if (mode != HoldMode::read && is_unsupported(err)) return try_afresh(path, mode, kind, fd, read_fd, why, size);
    return refused_open(err, path, mode, kind, why, size);
  }
  if (!regular_file(*fd, 0, size)) {
    *why = Refusal::unavailable;
    return Attempt::failed;
  }
  return lock(*fd, mode == HoldMode::read ? F_RDLCK : F_WRLCK, why);
}

}  // namespace

Clock::duration hold_wait(off_t size) { return wait_budget(size); }

void note_hold_length(Clock::duration length) {
  const Clock::rep ticks = std::max<Clock::rep>(length.count(), 0);
  Clock::rep seen = recent_hold_ticks.load();
  Clock::rep next = 0;
  do {
    next = ticks >= seen ? ticks : seen - (seen - ticks) / 8;
  } while (!recent_hold_ticks.compare_exchange_weak(seen, next));
}

Clock::duration recent_hold_length() { return Clock::duration(recent_hold_ticks.load()); }

Clock::duration next_pause(Clock::duration previous, bool on_share, Clock::duration waited) {
  if (previous <= Clock::duration::zero()) return kFirstSleep;
  if (!on_share) return std::min<Clock::duration>(previous * 2, kLongestSleep);
  const Clock::duration hold = recent_hold_length();
  Clock::duration longest = std::clamp<Clock::duration>(hold / 4, kLongestSleep, kLongestShareSleep);
  // Past one hold's length, the longer a copy has waited the more often it looks: the copy that
  // has waited longest is the likeliest to find the lock free, and copies take their turns
  // nearly in the order they came.
  if (hold > Clock::duration::zero() && waited > hold) {
    const double part = static_cast<double>(hold.count()) / static_cast<double>(waited.count());
    longest = std::max<Clock::duration>(kLongestSleep, std::chrono::duration_cast<Clock::duration>(longest * part));
  }
  // Never under 20 ms there: each look is a request anyway, and a copy that has just come would
  // otherwise look more often than those that have waited long.
  const Clock::duration doubled = std::clamp<Clock::duration>(previous * 2, kLongestSleep, longest);
  if (doubled < longest) return doubled;
  const std::size_t seed = std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                           static_cast<std::size_t>(Clock::now().time_since_epoch().count());
  thread_local std::minstd_rand spread(static_cast<std::uint_fast32_t>(seed));
  std::uniform_int_distribution<Clock::rep> quarter(-longest.count() / 4, longest.count() / 4);
  return longest + Clock::duration(quarter(spread));
}

off_t size_on_share(const std::string& path, FileKind kind) {
  struct statx sx {};
  const int follow = kind == FileKind::room ? AT_SYMLINK_NOFOLLOW : 0;
  const int asked = ::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC | follow, STATX_SIZE, &sx);
  note_answer();
  if (asked != 0) return 0;
  if ((sx.stx_mask & STATX_SIZE) == 0) return 0;
  return static_cast<off_t>(sx.stx_size);
}

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

std::optional<FileHold> FileHold::take(const std::string& path, HoldMode mode, Refusal* why, FileKind kind,
                                       off_t wait_size) {
  const auto start = Clock::now();
  // Whether path is on a network share, asked once it matters: when a hold is taken or waited for.
  std::optional<bool> on_share;
  const auto network = [&] {
    if (!on_share) on_share = on_network_share(path);
    return *on_share;
  };
  Clock::duration sleep = Clock::duration::zero();
  off_t largest = wait_size;  // the largest size the file in the way has shown, or wait_size
  for (;;) {
    int fd = -1;
    int read_fd = -1;
    off_t size = 0;
    const Attempt attempt = try_once(path, mode, kind, &fd, &read_fd, why, &size);
    if (attempt == Attempt::held) {
      FileHold held(fd, read_fd, path, kind);
      held.timed_ = kind == FileKind::room && network();
      return held;
    }
    if (attempt == Attempt::failed) return std::nullopt;
    if (attempt != Attempt::missing) {
      *why = attempt == Attempt::busy_reader ? Refusal::held_by_reader : Refusal::held_by_writer;
      largest = std::max(largest, size);
    }
    sleep = next_pause(sleep, network(), Clock::now() - start);
    if (Clock::now() + sleep > start + wait_budget(largest)) return std::nullopt;
    std::this_thread::sleep_for(sleep);
  }
}

FileHold::FileHold(FileHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      read_fd_(std::exchange(other.read_fd_, -1)),
      path_(std::move(other.path_)),
      kind_(other.kind_),
      taken_(other.taken_),
      timed_(std::exchange(other.timed_, false)) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    read_fd_ = std::exchange(other.read_fd_, -1);
    path_ = std::move(other.path_);
    kind_ = other.kind_;
    taken_ = other.taken_;
    timed_ = std::exchange(other.timed_, false);
  }
  return *this;
}

FileHold::~FileHold() { release(); }

void FileHold::release() noexcept {
  if (fd_ >= 0 && timed_) note_hold_length(Clock::now() - taken_);
  timed_ = false;
  if (read_fd_ >= 0) ::close(read_fd_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  read_fd_ = -1;
}

namespace {

timespec as_timespec(const statx_timestamp& t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = static_cast<long>(t.tv_nsec);
  return ts;
}

// The file's identity, size and times as its file system has them now. statx with
// AT_STATX_FORCE_SYNC makes a network client ask its server instead of answering from what it
// has cached (on a local file system it costs what fstat costs); fstat serves where the system
// has no statx. size is -1 when neither answers.
// The stamp statx answered.
FileStamp stamp_of(const struct statx& sx) {
  FileStamp s;
  s.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.inode = static_cast<ino_t>(sx.stx_ino);
  s.size = static_cast<off_t>(sx.stx_size);
  s.modified = as_timespec(sx.stx_mtime);
  s.changed = as_timespec(sx.stx_ctime);
  return s;
}

FileStamp fresh_stamp(int fd) {
  FileStamp s;
  struct statx sx {};
  const int asked = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx);
  note_answer();
  if (asked == 0 && (sx.stx_mask & STATX_SIZE) != 0) return stamp_of(sx);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

}  // namespace

std::optional<FileStamp> stamp_on_share(const std::string& path, FileKind kind) {
  struct statx sx {};
  const int follow = kind == FileKind::room ? AT_SYMLINK_NOFOLLOW : 0;
  const int asked = ::statx(AT_FDCWD, path.c_str(), follow | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx);
  note_answer();  // the share answered, whatever it said
  if (asked != 0 || (sx.stx_mask & STATX_SIZE) == 0 || !S_ISREG(sx.stx_mode)) return std::nullopt;
  return stamp_of(sx);
}

FileStamp FileHold::stamp() const {
  FileStamp s = fresh_stamp(reader());
  if (s.size < 0) return FileStamp{};
  return s;
}

namespace {

// Whether the file still ends at size: one byte past it tells a file that grew under the hold.
bool ends_at(int fd, std::size_t size) {
  char past = 0;
  ssize_t n = 0;
  do {
    n = sys_io::pread_fn(fd, &past, 1, static_cast<off_t>(size));
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// The held file's size as its file system has it now, or nothing when it cannot be had or is
// over the limit (then *too_large tells which).
std::optional<std::size_t> readable_size(int fd, bool* too_large) {
  const off_t size = fresh_stamp(fd).size;
  *too_large = false;
  if (size < 0) return std::nullopt;
  if (size > kLargestFile) {
    *too_large = true;
    return std::nullopt;
  }
  return static_cast<std::size_t>(size);
}

}  // namespace

void FileHold::forget_cached() const {
  // Only a FUSE client's cache can be older than the file: a local file system's is the file.
  // Dropping it there would only make a large room come from the disk again at every post.
  constexpr std::uint32_t kFuse = 0x65735546;  // FUSE_SUPER_MAGIC, not in linux/magic.h
  struct statfs fs {};
  if (sys_io::fstatfs_fn(fd_, &fs) != 0 || static_cast<std::uint32_t>(fs.f_type) != kFuse) return;
  // Setting the time makes the client drop the attributes it keeps of the file (sshfs keeps
  // them for 20 seconds), so that the size read goes by is the server's.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd_, times) != 0) {
    // A file whose times cannot be set: what is cached of it stays.
  }
  if (::posix_fadvise(reader(), 0, 0, POSIX_FADV_DONTNEED) != 0) {
    // Nothing cached to drop, or a file system that keeps no cache of its own.
  }
  // And the reads from here on pass the cache by: a page that a load on this machine had asked
  // for before the last change reached the server can land in the cache after the drop above.
  const int flags = ::fcntl(reader(), F_GETFL);
  if (flags < 0 || ::fcntl(reader(), F_SETFL, flags | O_DIRECT) != 0) {
    // A client that takes no direct reads: the cache dropped above is all there is.
  }
}

namespace {

// Asks the kernel to back new storage of a large file's bytes with large pages where it can
// (transparent huge pages, where the system leaves them to the program): a read into storage
// of a gigabyte otherwise takes a quarter of a million page faults, which on some machines cost
// more than the read itself. Only whole large pages inside the storage are asked for.
void ask_for_large_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kLargePage = 2u << 20;
  if (size < 4 * kLargePage) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLargePage - 1);
  if (end > begin && ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) {
    // Not offered here: small pages, as without the advice.
  }
}

}  // namespace

ReadEnd FileHold::read_all(std::string* bytes, const std::function<void(std::string_view read)>& each_part,
                           ReadRoom room) const {
  bool too_large = false;
  const std::optional<std::size_t> file_size = readable_size(reader(), &too_large);
  if (!file_size) {
    bytes->clear();
    return too_large ? ReadEnd::too_large : ReadEnd::short_end;
  }
  const std::size_t size = *file_size;
  const std::size_t total = room.before + size + room.after;
  // Storage that is too small is dropped first, so that growing it copies nothing, and new
  // storage without room gets an eighth more, so that a file that grows by posts fits it
  // again next time. Storage that fits keeps its old bytes until the read overwrites them:
  // clearing it first would write the whole buffer once more for nothing.
  if (bytes->capacity() < total) {
    bytes->clear();
    bytes->reserve(room.before == 0 && room.after == 0 ? size + size / 8 : total);
    ask_for_large_pages(bytes->data(), bytes->capacity());
  }
  // The string grows a part at a time, just ahead of the read that fills that part: what
  // growing writes (zeros) is then still in the processor's cache when the read overwrites it,
  // rather than a pass of its own over the whole buffer first.
  bytes->resize(std::max(bytes->size(), room.before));
  std::size_t done = 0;
  while (done < size) {
    const std::size_t part = std::min(size - done, kReadPart);
    if (bytes->size() < room.before + done + part) bytes->resize(room.before + done + part);
    char* const into = bytes->data() + room.before;
    const ssize_t n = sys_io::pread_fn(reader(), into + done, part, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
    if (each_part) each_part(std::string_view(into, done));
  }
  bytes->resize(room.before + done + room.after);
  if (done < size) return ReadEnd::short_end;
  return ends_at(reader(), size) ? ReadEnd::whole : ReadEnd::short_end;
}

namespace {

// The buffer the parts of a read are copied into: the same few hundred kilobytes each time,
// which stay in the processor's cache; kept for the thread's next read.
std::vector<char>& part_buffer() {
  thread_local std::vector<char> buffer;
  buffer.resize(FileHold::kReadPart);
  return buffer;
}

// Whether the bytes of fd from at on begin with expected, read through buffer.
bool same_bytes(int fd, std::size_t at, std::string_view expected, std::vector<char>& buffer) {
  std::size_t done = 0;
  while (done < expected.size()) {
    const std::size_t want = std::min(expected.size() - done, buffer.size());
    const ssize_t n = sys_io::pread_fn(fd, buffer.data(), want, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const auto got = static_cast<std::size_t>(n);
    if (std::memcmp(buffer.data(), expected.data() + done, got) != 0) return false;
    done += got;
  }
  return true;
}

}  // namespace

ReadEnd FileHold::read_parts(const std::function<bool(std::string_view part)>& each_part, std::size_t from) const {
  bool too_large = false;
  const std::optional<std::size_t> file_size = readable_size(reader(), &too_large);
  if (!file_size) return too_large ? ReadEnd::too_large : ReadEnd::short_end;
  const std::size_t size = *file_size;
  if (from > size) return ReadEnd::short_end;
  std::vector<char>& buffer = part_buffer();
  std::size_t done = from;
  while (done < size) {
    const ssize_t n =
        sys_io::pread_fn(reader(), buffer.data(), std::min(size - done, kReadPart), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadEnd::short_end;
    done += static_cast<std::size_t>(n);
    if (!each_part(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return ReadEnd::short_end;
  }
  return ends_at(reader(), size) ? ReadEnd::whole : ReadEnd::short_end;
}

bool FileHold::holds_at(std::size_t at, std::string_view expected) const {
  std::vector<char>& buffer = part_buffer();
  if (expected.size() < kSplitCompare) return same_bytes(reader(), at, expected, buffer);
  // The second half starts at a multiple of kReadPart in the file, so that its reads are aligned.
  const std::size_t half = (at + expected.size() / 2) / kReadPart * kReadPart - at;
  const auto second_half = [this, at, half, expected](std::vector<char>& into) {
    return same_bytes(reader(), at + half, expected.substr(half), into);
  };
  bool second_same = false;
  SideThread& side = file_side_thread();
  const bool offered = side.offer([&second_same, &second_half] {
    try {
      second_same = second_half(part_buffer());
    } catch (const std::bad_alloc&) {
      second_same = false;  // this half is not known to be the same
    }
  });
  if (!offered) return same_bytes(reader(), at, expected, buffer);
  const bool first_same = same_bytes(reader(), at, expected.substr(0, half), buffer);
  if (side.take_back()) second_same = first_same && second_half(buffer);
  return first_same && second_same;
}

namespace {

// The new content of a save: its pieces read as one run of bytes.
class Pieces {
 public:
  explicit Pieces(const FileContent& pieces) : pieces_(pieces) {
    for (const std::string_view piece : pieces_) size_ += piece.size();
  }
  std::size_t size() const { return size_; }
  // The parts of the pieces that cover bytes [from, to).
  std::vector<iovec> range(std::size_t from, std::size_t to) const {
    std::vector<iovec> parts;
    std::size_t at = 0;
    for (const std::string_view piece : pieces_) {
      const std::size_t begin = std::max(from, at);
      const std::size_t end = std::min(to, at + piece.size());
      if (begin < end) {
        // iovec has no const member; the bytes are only read from.
        parts.push_back({const_cast<char*>(piece.data() + (begin - at)), end - begin});
      }
      at += piece.size();
    }
    return parts;
  }

 private:
  const FileContent& pieces_;
  std::size_t size_ = 0;
};

// Writes bytes [from, to) of content at the same offsets of the file, one call when the file
// takes it whole. Answers where the writing stopped: to when every byte was written, else the
// end of the bytes the calls before the failing one wrote.
std::size_t write_range(int fd, const Pieces& content, std::size_t from, std::size_t to) {
  while (from < to) {
    const std::vector<iovec> parts = content.range(from, to);
    const ssize_t n = sys_io::pwritev_fn(fd, parts.data(), static_cast<int>(parts.size()), static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return from;
    from += static_cast<std::size_t>(n);
  }
  return to;
}

bool same_bytes(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }

// Where the next write of a backward save begins, below end: the first old line start at
// most one chunk below end, or, when a line is longer than a chunk, the start of that line;
// 0 when no old line starts above 0. A line starts after every LF.
std::size_t next_start(std::string_view old, std::size_t end) {
  const std::size_t chunk = std::max<std::size_t>(sys_io::move_chunk, 1);
  if (end <= chunk) return 0;
  const std::size_t low = std::min(end - chunk, old.size());
  const auto* lf = static_cast<const char*>(std::memchr(old.data() + low, '\n', std::min(end, old.size()) - low));
  if (lf != nullptr && static_cast<std::size_t>(lf - old.data()) + 1 < end) {
    return static_cast<std::size_t>(lf - old.data()) + 1;
  }
  const auto* before = static_cast<const char*>(::memrchr(old.data(), '\n', low));
  return before == nullptr ? 0 : static_cast<std::size_t>(before - old.data()) + 1;
}

// Where a write that puts old bytes back from `from` on ends: at the last old line start at
// most one chunk above from, or, when a line is longer than a chunk, at the end of that line;
// never past to, which is an old line start or the old end.
std::size_t next_end(std::string_view old, std::size_t from, std::size_t to) {
  const std::size_t chunk = std::max<std::size_t>(sys_io::move_chunk, 1);
  if (to - from <= chunk) return to;
  const auto* lf = static_cast<const char*>(::memrchr(old.data() + from, '\n', chunk));
  if (lf != nullptr) return static_cast<std::size_t>(lf - old.data()) + 1;
  const auto* after = static_cast<const char*>(std::memchr(old.data() + from + chunk, '\n', to - from - chunk));
  return after == nullptr ? to : std::min(to, static_cast<std::size_t>(after - old.data()) + 1);
}

// Reserves the space from the old end to the new one without changing the file's size, so
// that a full disk is found before anything is written, and the size grows only with the real
// bytes written there. A file system that cannot reserve (a network share, say) is no failure:
// the first write that needs the space then fails.
bool reserve(int fd, std::size_t old_size, std::size_t new_size) {
  if (new_size <= old_size) return true;
  if (sys_io::fallocate_fn(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_size),
                           static_cast<off_t>(new_size - old_size)) == 0) {
    return true;
  }
  return errno == EOPNOTSUPP || errno == ENOSYS;
}

// File systems that write every changed block to a new place (copy on write, or a log): there
// an overwrite needs free space as much as new bytes do, and the reservation of the growth
// promises nothing for the old bytes rewritten.
bool copies_on_write(__fsword_t type) {
  constexpr std::uint32_t kBcachefs = 0xca451a4e;  // not in every linux/magic.h
  constexpr std::uint32_t kZfs = 0x2fc12fc1;       // out of the kernel's tree
  const auto magic = static_cast<std::uint32_t>(type);
  return magic == BTRFS_SUPER_MAGIC || magic == kBcachefs || magic == kZfs || magic == NILFS_SUPER_MAGIC;
}

// Free space a save on such a file system keeps beyond its bytes, for the file system's own
// records of the new blocks (their places and checksums).
constexpr std::size_t kOverwriteSlack = 256 * 1024;

// Whether the file system has the space to write bytes over the file: always where blocks are
// overwritten in place (the growth is reserved apart) or the free space cannot be had; where
// they are copied on write, when the free space covers them with an eighth and kOverwriteSlack
// to spare.
bool room_to_write(int fd, std::size_t bytes) {
  struct statfs fs {};
  if (sys_io::fstatfs_fn(fd, &fs) != 0 || !copies_on_write(fs.f_type)) return true;
  const unsigned long long free_bytes =
      static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
  return free_bytes >= static_cast<unsigned long long>(bytes) + bytes / 8 + kOverwriteSlack;
}

// What a failed save changed, to be put back: the old bytes that the failing write got through,
// [broken_from, broken_to), those that the backward writes had moved, [moved_from, the old end),
// and whether the file may have grown past its old end.
struct Changed {
  std::size_t broken_from = 0;
  std::size_t broken_to = 0;
  std::size_t moved_from = 0;
  bool grown = false;
};

// Puts the old bytes back after a failed write: first those the failing write got through
// (until they are back, the old lines there may be broken), then the moved ones, from the
// lowest up, in writes that each end where an old line starts, so that after each the file
// holds the old content up to there and the new content from there on, which still has every
// old line; then a file grown past its old end is cut back to it. At the first write that fails
// it stops, and the file is not cut: it keeps every old line, whole and in order, and the part
// of the new content it has.
// Answers whether the file holds the old content exactly again.
bool put_back(int fd, std::string_view old, const Changed& changed) {
  const FileContent old_piece{old};
  const Pieces old_content(old_piece);
  if (write_range(fd, old_content, changed.broken_from, changed.broken_to) != changed.broken_to) return false;
  for (std::size_t at = changed.moved_from; at < old.size();) {
    const std::size_t to = next_end(old, at, old.size());
    if (write_range(fd, old_content, at, to) != to) return false;
    at = to;
  }
  // A cut that fails leaves the old content whole, followed by a piece of the new.
  return !changed.grown || sys_io::ftruncate_fn(fd, static_cast<off_t>(old.size())) == 0;
}

// File systems known to write a changed block over its old place: there a save's reservation
// of its growth is all the space it needs, and a save keeps no journal. Overlay file systems
// (containers) write to such a file system beneath.
bool overwrites_in_place(__fsword_t type) {
  constexpr std::uint32_t kOverlay = 0x794c7630;  // OVERLAYFS_SUPER_MAGIC
  const auto magic = static_cast<std::uint32_t>(type);
  return magic == EXT4_SUPER_MAGIC || magic == XFS_SUPER_MAGIC || magic == TMPFS_MAGIC || magic == kOverlay;
}

bool disk_full(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

}  // namespace

bool FileHold::journals() const {
  if (kind_ != FileKind::room) return false;
  struct statfs fs {};
  return sys_io::fstatfs_fn(fd_, &fs) != 0 || !overwrites_in_place(fs.f_type);
}

bool FileHold::clone_back(std::string_view old) const {
  const int journal = ::open(journal_path(path_).c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (journal < 0) return false;
  // Blocks are cloned whole; the old content's last part of a block is written.
  const std::size_t aligned = old.size() / kJournalBlock * kJournalBlock;
  const FileContent old_piece{old};
  const bool back = (aligned == 0 || sys_io::clone_fn(fd_, journal, static_cast<off_t>(aligned)) == 0) &&
                    write_range(fd_, Pieces(old_piece), aligned, old.size()) == old.size() &&
                    sys_io::ftruncate_fn(fd_, static_cast<off_t>(old.size())) == 0;
  ::close(journal);
  return back;
}

void FileHold::after_failure(bool put_back, std::string_view old, bool journal_whole) const {
  const bool back = put_back || (journal_whole && clone_back(old));
  if (back && sys_io::fsync_fn(fd_) == 0) drop_journal(journal_path(path_));
}

bool FileHold::landed(const FileContent& content) const {
  const Pieces pieces(content);
  const int fd = sys_io::open_fn(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | kind_flags(kind_), 0);
  if (fd < 0) return false;
  // Where a save cannot have landed, a post's new line at the top or a rewrite's new end at the
  // bottom differs from the old content: the first and the last few kilobytes tell.
  constexpr std::size_t kLooked = 4096;
  const std::size_t size = pieces.size();
  const auto same_at = [&](std::size_t from, std::size_t to) {
    std::string want;
    for (const iovec& part : pieces.range(from, to)) want.append(static_cast<const char*>(part.iov_base), part.iov_len);
    std::string got(to - from, '\0');
    std::size_t done = 0;
    while (done < got.size()) {
      const ssize_t n = sys_io::pread_fn(fd, got.data() + done, got.size() - done, static_cast<off_t>(from + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return got == want;
  };
  const bool same = fresh_stamp(fd).size == static_cast<off_t>(size) && same_at(0, std::min(size, kLooked)) &&
                    same_at(size - std::min(size, kLooked), size) && ends_at(fd, size);
  ::close(fd);
  return same;
}

void FileHold::write_afresh(const FileContent& new_content, std::string_view old_bytes, bool journaled) const {
  // The truncating open is made while the lock is held, so copies on this machine never see the
  // file between the truncation and the last write. The share may report a failed write only
  // when the file is flushed or closed.
  // Answers 0 when the content is written whole, else the error; nothing when the open failed.
  // A file that the share lost in the middle of a save of ours (gvfs-fuse removes it first,
  // and it stays removed when putting the new content in place fails) is made anew.
  bool wrote = false;
  const auto write_whole = [this, &wrote](const Pieces& content) -> std::optional<int> {
    const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | kind_flags(kind_);
    int fd = sys_io::open_fn(path_.c_str(), flags | O_TRUNC, 0666);
    if (fd < 0 && errno == ENOENT && wrote) fd = sys_io::open_fn(path_.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return std::nullopt;
    wrote = true;
    int err = 0;
    if (write_range(fd, content, 0, content.size()) != content.size() || sys_io::fsync_fn(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
  };
  const std::string journal = journal_path(path_);
  if (journaled) {
    write_journal(journal, reader(), journal_facts(new_content, old_bytes.size(), old_bytes.size(), true), old_bytes);
  }
  // gvfs-fuse puts the new content in place only when the close has reached it, after close()
  // has returned (an open made then waits for it), and drops it without a word where the server
  // will not replace a file that another client has open, as another machine's load does: so
  // the save is looked at through an open of its own, and made again until it is in place, for
  // as long as a hold in the way is waited for.
  const Pieces content(new_content);
  const Clock::time_point give_up = Clock::now() + wait_budget(static_cast<off_t>(content.size()));
  std::optional<int> failed;
  for (;;) {
    failed = write_whole(content);
    if (!failed && !wrote) {
      if (journaled) drop_journal(journal);  // nothing was written
      throw EFCreateError(path_);
    }
    if (failed && *failed != 0) break;
    if (failed && landed(new_content)) {
      if (journaled) drop_journal(journal);
      return;
    }
    // What is there now (the old content, or no file at all for a moment) is for the next hold
    // to settle from the journal.
    if (Clock::now() >= give_up) throw EFCreateError(path_);
    std::this_thread::sleep_for(kNotLandedPause);
  }
  const FileContent old_piece{old_bytes};
  const std::optional<int> back = write_whole(Pieces(old_piece));
  if (journaled && back == 0) drop_journal(journal);
  throw EWriteError(disk_full(*failed));
}

void FileHold::replace(const FileContent& new_content, std::string_view old_bytes) const {
  if (writes_afresh()) {
    write_afresh(new_content, old_bytes, kind_ == FileKind::room);
  } else {
    write_in_place(new_content, old_bytes, journals());
  }
}

void FileHold::write_in_place(const FileContent& new_content, std::string_view old_bytes, bool journal_wanted) const {
  const Pieces content(new_content);
  const std::size_t new_size = content.size();
  const std::size_t old_size = old_bytes.size();
  const bool keeps_old_start = old_size == 0 || (!new_content.empty() && same_bytes(new_content.front(), old_bytes));
  const bool holds_old = std::any_of(new_content.begin(), new_content.end(),
                                     [&](std::string_view piece) { return same_bytes(piece, old_bytes); });
  const bool appends = new_size >= old_size && keeps_old_start;
  const bool backwards = !appends && new_size >= old_size && (holds_old || new_size > kOneCall);
  // Bytes only added after the old ones overwrite nothing: their journal keeps no old bytes, only
  // the old size to cut the file back to.
  const std::size_t kept = appends ? 0 : old_size;
  // Above changed.moved_from the old content has been replaced by the new.
  Changed changed;
  changed.moved_from = old_size;
  const auto fail = [&](int err) {
    const bool back = put_back(fd_, old_bytes, changed);
    if (journal_wanted) after_failure(back, old_bytes, kept == old_size);
    throw EWriteError(disk_full(err));
  };
  // Writes bytes [from, to) of the new content; a failure puts back what it got through.
  const auto write = [&](std::size_t from, std::size_t to) {
    const std::size_t reached = write_range(fd_, content, from, to);
    if (reached == to) return;
    const int err = errno;
    changed.broken_from = std::min(from, old_size);
    changed.broken_to = std::min(reached, old_size);
    fail(err);
  };

  // Nothing is written before the space is known to be there: for the growth, and where the
  // file system copies on write and old lines are to be moved, as a first guess for every byte
  // written over them too (a content of one call stands for the old or the new whichever way it
  // ends). The guess only refuses: what keeps the old lines there is the journal.
  if (!appends && (backwards || new_size > kOneCall) && !room_to_write(fd_, new_size)) throw EWriteError(true);
  if (!reserve(fd_, old_size, new_size)) throw EWriteError(disk_full(errno));
  if (journal_wanted) {
    write_journal(journal_path(path_), fd_, journal_facts(new_content, old_size, kept, false), old_bytes.substr(0, kept));
  }
  changed.grown = new_size > old_size;
  if (appends) {
    // Only the bytes after the old content are written.
    write(old_size, new_size);
  } else if (backwards) {
    // Grow first with real bytes, then write backwards, each call ending at an old line start.
    write(old_size, new_size);
    while (changed.moved_from > 0) {
      const std::size_t from = next_start(old_bytes, changed.moved_from);
      write(from, changed.moved_from);
      changed.moved_from = from;
    }
  } else {
    // One call when it is small; a large content shorter than the old is written from the start.
    write(0, new_size);
    if (new_size < old_size && sys_io::ftruncate_fn(fd_, static_cast<off_t>(new_size)) != 0) {
      changed.broken_to = new_size;  // all of it stands over the old bytes
      fail(errno);
    }
  }
  if (!journal_wanted) return;
  // The journal goes only once the new content is on the disk (or the share's server, which
  // may report a failed write only now): until then a crash must find it.
  if (sys_io::fsync_fn(fd_) != 0) {
    const int err = errno;
    changed = Changed{0, old_size, old_size, new_size != old_size};
    fail(err);
  }
  drop_journal(journal_path(path_));
}

bool FileHold::read_head(std::size_t count, std::string* bytes) const {
  bytes->assign(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = sys_io::pread_fn(reader(), bytes->data() + done, count - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void FileHold::replace_head(std::string_view new_content, std::string_view old_head) const {
  if (writes_afresh()) {
    // Such a share writes only whole files: the new content replaces all of it.
    write_afresh({new_content}, old_head, false);
    return;
  }
  const bool journaled = journals();
  const std::string journal = journal_path(path_);
  if (journaled) {
    const auto old_size = static_cast<std::size_t>(std::max<off_t>(stamp().size, 0));
    write_journal(journal, fd_, journal_facts({new_content}, old_size, old_head.size(), false), old_head);
  }
  const FileContent new_piece{new_content};
  const FileContent old_piece{old_head};
  if (write_range(fd_, Pieces(new_piece), 0, new_content.size()) != new_content.size() ||
      sys_io::ftruncate_fn(fd_, static_cast<off_t>(new_content.size())) != 0 ||
      (journaled && sys_io::fsync_fn(fd_) != 0)) {
    const int err = errno;
    // Put the old head back: the rest of the old content was never touched (a cut that got
    // through is followed by the new content whole).
    const bool back = write_range(fd_, Pieces(old_piece), 0, old_head.size()) == old_head.size();
    if (journaled && back && sys_io::fsync_fn(fd_) == 0) drop_journal(journal);
    throw EWriteError(disk_full(err));
  }
  if (journaled) drop_journal(journal);
}

void FileHold::settle_journal() const {
  if (kind_ != FileKind::room) return;
  const std::string journal = journal_path(path_);
  if (!journal_there(journal)) return;
  const std::optional<std::string> bytes = read_journal(journal);
  std::string_view old_kept;
  const std::optional<JournalFacts> facts = bytes ? parse_journal(*bytes, &old_kept) : std::nullopt;
  if (!facts) {
    drop_journal(journal);  // cut while it was written: its save had not begun
    return;
  }
  // Judged by the file as its server has it: a client's cache may still hold it as it was
  // before the save that the journal belongs to.
  forget_cached();
  std::string file;
  if (read_all(&file) != ReadEnd::whole) throw EFOpenError(path_);
  if (judge_journal(*facts, old_kept, file) == JournalFinding::cut) {
    const FileContent old = old_content(*facts, old_kept, file);
    const bool only_added = file.size() > facts->old_size && file.compare(0, old_kept.size(), old_kept) == 0;
    if (only_added && !writes_afresh()) {
      // The old content stands whole at the start: the bytes after it are cut off.
      if (sys_io::ftruncate_fn(fd_, static_cast<off_t>(facts->old_size)) != 0) throw EWriteError(disk_full(errno));
    } else if (writes_afresh()) {
      write_afresh(old, file, false);
    } else {
      write_in_place(old, file, false);
    }
    if (sys_io::fsync_fn(fd_) != 0) throw EWriteError(disk_full(errno));
  }
  drop_journal(journal);
}

bool settle_missing_file(const std::string& path) {
  const std::string journal = journal_path(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT || !journal_there(journal)) return false;
  const std::optional<std::string> bytes = read_journal(journal);
  std::string_view old_kept;
  const std::optional<JournalFacts> facts = bytes ? parse_journal(*bytes, &old_kept) : std::nullopt;
  // Only a journal of a save that replaced the file whole holds all of its old content.
  if (!facts || !facts->afresh || facts->kept != facts->old_size) return false;
  const int fd = sys_io::open_fn(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const FileContent old{old_kept};
  const bool written = write_range(fd, Pieces(old), 0, old_kept.size()) == old_kept.size() && sys_io::fsync_fn(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return false;
  drop_journal(journal);
  return true;
}

void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace velodi
