// File systems that a test makes the room files believe they lie on, through the system-call
// seam (sys_io.h), over the real files of a temporary folder.
#pragma once

#include <sys/statfs.h>
#include <sys/types.h>

#include <string>

namespace velodi::test {

// open(2) as a share that writes files only afresh (GNOME's gvfs-fuse) answers it: an existing
// file opened for reading and writing, or for writing without truncating or appending, is
// refused with EOPNOTSUPP; a new file made exclusively (a lock, a journal) is let through.
int afresh_only_open(const char* path, int flags, mode_t mode);

// fstatfs(2) as on btrfs, a file system that copies on write: the real free space, btrfs's type.
int copy_on_write_fstatfs(int fd, struct statfs* buf);

// The path that the open descriptor fd names, as the kernel tells it.
std::string path_of(int fd);

}  // namespace velodi::test
