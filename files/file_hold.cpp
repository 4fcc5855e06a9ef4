#include "file_hold.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <utility>

#include "errors.h"
#include "sys_io.h"

namespace velodi {

namespace sys_io {
int (*open_fn)(const char*, int, mode_t) = [](const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
};
ssize_t (*pwrite_fn)(int, const void*, std::size_t, off_t) = ::pwrite;
int (*fallocate_fn)(int, off_t, off_t) = ::posix_fallocate;
int (*ftruncate_fn)(int, off_t) = ::ftruncate;
}  // namespace sys_io

namespace {

using Clock = std::chrono::steady_clock;
// The wait for a hold in the way: a base, plus the time the whole file takes at the slowest
// share speed, within a cap.
constexpr auto kBaseWait = std::chrono::milliseconds(1000);
constexpr auto kLongestWait = std::chrono::milliseconds(30000);
constexpr double kSlowestBytesPerSecond = 5e6;
constexpr auto kFirstSleep = std::chrono::milliseconds(1);
constexpr auto kLongestSleep = std::chrono::milliseconds(20);

// A network share reports another client's open as a sharing violation on open itself.
bool is_contention(int err) { return err == EBUSY || err == ETXTBSY; }

int open_flags(HoldMode mode) {
  switch (mode) {
    case HoldMode::read: return O_RDONLY | O_CLOEXEC;
    case HoldMode::create: return O_RDWR | O_CREAT | O_CLOEXEC;
    case HoldMode::read_write: return O_RDWR | O_CLOEXEC;
  }
  return O_RDONLY | O_CLOEXEC;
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
enum class Attempt { held, busy_reader, busy_writer, failed };

// How long to wait for a hold in the way on a file of this size.
Clock::duration wait_budget(off_t size) {
  const double seconds = static_cast<double>(std::max<off_t>(size, 0)) / kSlowestBytesPerSecond;
  const auto extra = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return std::min<Clock::duration>(kBaseWait + extra, kLongestWait);
}

// One attempt without waiting. On held, *fd is the locked descriptor. When the file is opened
// but held by another, *size is its size.
Attempt try_once(const std::string& path, HoldMode mode, int* fd, Refusal* why, off_t* size) {
  // O_NONBLOCK: a path naming a FIFO or a device must not hang the open; it is refused below.
  *fd = sys_io::open_fn(path.c_str(), open_flags(mode) | O_NONBLOCK, 0666);
  if (*fd < 0) {
    const int err = errno;
    if (is_contention(err)) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) *size = st.st_size;
      return Attempt::busy_writer;
    }
    *why = Refusal::unavailable;
    // An existing file that we may read but not write fails as a save would, not as a load.
    if (mode != HoldMode::read && (err == EACCES || err == EPERM || err == EROFS)) {
      const int probe_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (probe_fd >= 0) {
        ::close(probe_fd);
        *why = Refusal::not_writable;
      }
    }
    return Attempt::failed;
  }
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(*fd, F_SETFL, 0) != 0) {
    ::close(*fd);
    *why = Refusal::unavailable;
    return Attempt::failed;
  }
  *size = st.st_size;
  const short type = mode == HoldMode::read ? F_RDLCK : F_WRLCK;
  flock lock = whole_file(type);
  if (::fcntl(*fd, F_OFD_SETLK, &lock) == 0) return Attempt::held;
  const int err = errno;
  Attempt result = Attempt::failed;
  if (err == EAGAIN || err == EACCES) {
    // Ask who is in the way: a save (write lock) or a load or probe (read lock).
    flock other = whole_file(type);
    result = Attempt::busy_writer;
    if (::fcntl(*fd, F_OFD_GETLK, &other) == 0 && other.l_type == F_RDLCK) result = Attempt::busy_reader;
  } else {
    *why = Refusal::unavailable;
  }
  ::close(*fd);
  return result;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

std::optional<FileHold> FileHold::take(const std::string& path, HoldMode mode, Refusal* why) {
  const auto start = Clock::now();
  auto sleep = kFirstSleep;
  off_t largest = 0;  // the largest size the file in the way has shown
  for (;;) {
    int fd = -1;
    off_t size = 0;
    const Attempt attempt = try_once(path, mode, &fd, why, &size);
    if (attempt == Attempt::held) return FileHold(fd);
    if (attempt == Attempt::failed) return std::nullopt;
    *why = attempt == Attempt::busy_reader ? Refusal::held_by_reader : Refusal::held_by_writer;
    largest = std::max(largest, size);
    if (Clock::now() + sleep > start + wait_budget(largest)) return std::nullopt;
    std::this_thread::sleep_for(sleep);
    sleep = std::min(sleep * 2, kLongestSleep);
  }
}

FileHold::FileHold(FileHold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileHold& FileHold::operator=(FileHold&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHold::~FileHold() { release(); }

void FileHold::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileStamp FileHold::stamp() const {
  struct stat st {};
  FileStamp s;
  if (::fstat(fd_, &st) != 0) return s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

std::string FileHold::read_all(std::string buffer) const {
  struct stat st {};
  std::string bytes = std::move(buffer);
  std::size_t expected = 0;
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  // Read one byte more than the size says, so that a file that grew is read to its end. Storage
  // that is too small is dropped first, so that growing it copies nothing, and new storage
  // gets an eighth more, so that a file that grows by posts fits it again next time. Storage
  // that fits keeps its old bytes until the read overwrites them: clearing it first would
  // write the whole buffer once more for nothing.
  if (bytes.capacity() < expected + 1) {
    bytes.clear();
    bytes.reserve(expected + expected / 8 + 1);
  }
  bytes.resize(expected + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

namespace {

// Writes all of bytes at offset. Returns false on any failure.
bool write_at(int fd, std::string_view bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        sys_io::pwrite_fn(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the pieces one after the other from the start of the file.
bool write_content(int fd, const FileContent& content) {
  off_t offset = 0;
  for (const std::string_view piece : content) {
    if (!write_at(fd, piece, offset)) return false;
    offset += static_cast<off_t>(piece.size());
  }
  return true;
}

}  // namespace

void FileHold::replace(const FileContent& new_content, std::string_view old_bytes) const {
  off_t new_size = 0;
  for (const std::string_view piece : new_content) new_size += static_cast<off_t>(piece.size());
  const auto old_size = static_cast<off_t>(old_bytes.size());
  // Reserve the space the file grows by first: a full disk or the file-size limit then fails
  // before any byte of the old content is overwritten.
  if (new_size > old_size && sys_io::fallocate_fn(fd_, old_size, new_size - old_size) != 0) {
    sys_io::ftruncate_fn(fd_, old_size);
    throw EWriteError();
  }
  if (!write_content(fd_, new_content) || (new_size < old_size && sys_io::ftruncate_fn(fd_, new_size) != 0)) {
    // Put the previous content back, byte for byte, at its previous length.
    write_at(fd_, old_bytes, 0);
    sys_io::ftruncate_fn(fd_, old_size);
    throw EWriteError();
  }
}

void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace velodi
