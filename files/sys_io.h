// The system calls through which files are opened, read and changed by a save, gathered in one
// place so that a test can make one of them fail (a sharing violation from a network share, a
// full disk, an I/O error part-way through a read) or end the process in the middle of a save,
// and check what follows.
// Production code never changes these; a test that does restores them when it ends.
#pragma once

#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace velodi::sys_io {

// Same contracts as open(2), pread(2), pwritev(2), fallocate(2), ftruncate(2) and fstatfs(2).
extern int (*open_fn)(const char* path, int flags, mode_t mode);
extern ssize_t (*pread_fn)(int fd, void* buf, std::size_t count, off_t offset);
extern ssize_t (*pwritev_fn)(int fd, const iovec* iov, int iovcnt, off_t offset);
extern int (*fallocate_fn)(int fd, int mode, off_t offset, off_t len);
extern int (*ftruncate_fn)(int fd, off_t length);
extern int (*fstatfs_fn)(int fd, struct statfs* buf);
// Same contract as fsync(2).
extern int (*fsync_fn)(int fd);
// Makes the first length bytes of dest_fd share the blocks of the first length bytes of src_fd
// (length 0: all of src_fd), as ioctl(dest_fd, FICLONERANGE) does.
extern int (*clone_fn)(int dest_fd, int src_fd, off_t length);

// The production functions, for a test to put back or to call through.
int real_open(const char* path, int flags, mode_t mode);
ssize_t real_pread(int fd, void* buf, std::size_t count, off_t offset);
ssize_t real_pwritev(int fd, const iovec* iov, int iovcnt, off_t offset);
int real_fallocate(int fd, int mode, off_t offset, off_t len);
int real_ftruncate(int fd, off_t length);
int real_fstatfs(int fd, struct statfs* buf);
int real_fsync(int fd);
int real_clone(int dest_fd, int src_fd, off_t length);

// How many bytes of old content a save moves per write call, at most (a single line longer
// than this is moved in one call). A test makes it small so that a save makes many calls.
extern std::size_t move_chunk;

// Puts every function above and move_chunk back to the production ones.
void restore();

}  // namespace velodi::sys_io
