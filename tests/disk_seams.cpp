/*
 * Replaces single answers of open and fstatfs and leaves the rest to the real calls in sys_io; a
 * helper finds a descriptor's path through /proc.
 */
#include "disk_seams.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>

#include "sys_io.h"

namespace velodi::test {

int afresh_only_open(const char* path, int flags, mode_t mode) {
  const int access = flags & O_ACCMODE;
  const bool exists = ::access(path, F_OK) == 0;
  const bool makes_new = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
  // O_RDWR passes on a path that does not exist, but O_WRONLY with O_CREAT alone is refused even
  // there.
  if ((access == O_RDWR && exists) || (access == O_WRONLY && (flags & (O_TRUNC | O_APPEND)) == 0 && !makes_new)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return sys_io::real_open(path, flags, mode);
}

int copy_on_write_fstatfs(int fd, struct statfs* buf) {
  const int answer = sys_io::real_fstatfs(fd, buf);
  if (answer == 0) buf->f_type = BTRFS_SUPER_MAGIC;
  return answer;
}

std::string path_of(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // readlink writes no terminating null, so n gives the length; a failure answers an empty string.
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace velodi::test
