#include "small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace velodi {

namespace {

constexpr std::size_t kMostRead = 4096;

// On a FUSE mount, makes the reads through fd ask the server: a client may keep the bytes of an
// earlier file of the same name (an earlier lock's owner, a process gone since), and a live lock
// read so would be taken for stale.
void read_from_server(int fd) {
  constexpr unsigned kFuse = 0x65735546;  // FUSE_SUPER_MAGIC, not in linux/magic.h
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || static_cast<unsigned>(fs.f_type) != kFuse) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0 || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) {
    // A client that keeps no cache, or takes no direct reads: read as it gives.
  }
}

}  // namespace

std::optional<std::string> read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  read_from_server(fd);
  std::string text(kMostRead, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  struct stat seen {};
  const bool stated = ::fstat(fd, &seen) == 0;
  ::close(fd);
  if (n < 0 || !stated || !S_ISREG(seen.st_mode)) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string first_line(std::string text) {
  const auto end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::string boot_id() { return first_line(read_small("/proc/sys/kernel/random/boot_id").value_or("?")); }

}  // namespace velodi
