// The system calls through which files are opened and a save changes them, gathered in one
// place so that a test can make one of them fail (a sharing violation from a network share, a
// full disk, an I/O error) and check what follows.
// Production code never changes these; a test that does restores them when it ends.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace velodi::sys_io {

// Same contracts as open(2), pwrite(2), posix_fallocate(3) and ftruncate(2).
extern int (*open_fn)(const char* path, int flags, mode_t mode);
extern ssize_t (*pwrite_fn)(int fd, const void* buf, std::size_t count, off_t offset);
extern int (*fallocate_fn)(int fd, off_t offset, off_t len);
extern int (*ftruncate_fn)(int fd, off_t length);

}  // namespace velodi::sys_io
