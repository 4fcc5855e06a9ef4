#include "journal_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "errors.h"
#include "file_hold.h"
#include "sys_io.h"

namespace velodi {

namespace {

// Writes all of bytes at offset at of fd; answers false (errno telling why) when it cannot.
bool write_all(int fd, std::string_view bytes, std::size_t at) {
  while (!bytes.empty()) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};  // only read from
    const ssize_t n = sys_io::pwritev_fn(fd, &part, 1, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Copies the first kept bytes of file_fd (which are old_kept) to the start of fd: as a clone of
// its blocks where the file system shares blocks and the journal keeps the whole file, else by
// writing them.
bool put_old_bytes(int fd, int file_fd, std::string_view old_kept, bool whole_file) {
  constexpr std::size_t kWorthCloning = 64 * 1024;
  if (whole_file && old_kept.size() >= kWorthCloning && sys_io::clone_fn(fd, file_fd, 0) == 0) return true;
  return write_all(fd, old_kept, 0);
}

// The folder that holds path, to flush its entries.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool disk_full(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

}  // namespace

void write_journal(const std::string& journal, int file_fd, const JournalFacts& facts, std::string_view old_kept) {
  // An old journal was judged before this save began; anything else there (a link, say) is not
  // written through.
  drop_journal(journal);
  const int fd = sys_io::open_fn(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) throw EWriteError(disk_full(errno));
  const bool whole_file = facts.kept == facts.old_size;
  const bool written = put_old_bytes(fd, file_fd, old_kept, whole_file) &&
                       write_all(fd, journal_trailer(facts, old_kept), old_kept.size()) && sys_io::fsync_fn(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written) {
    drop_journal(journal);
    throw EWriteError(disk_full(err));
  }
  // The journal's name must outlast a crash as its bytes do; a share that cannot flush a
  // folder has it on its server already.
  const int folder = ::open(folder_of(journal).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
}

std::optional<std::string> read_journal(const std::string& journal) {
  const int fd = sys_io::open_fn(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestFile) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = sys_io::pread_fn(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

bool journal_there(const std::string& journal) {
  struct stat st {};
  return ::lstat(journal.c_str(), &st) == 0;
}

bool drop_journal(const std::string& journal) { return ::unlink(journal.c_str()) == 0 || errno == ENOENT; }

}  // namespace velodi
