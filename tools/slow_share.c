/* slow_share: a preloaded library that makes one folder behave like a slow network share, for
 * trying the program and the benchmarks as users on a slow share see them.
 *
 *   SLOW_SHARE_DIR=FOLDER SLOW_SHARE_DELAY_MS=2 SLOW_SHARE_MBPS=10 \
 *     LD_PRELOAD=build/dev/tools/libslow_share.so program ...
 *
 * Every call on a file under SLOW_SHARE_DIR (open, close, reads, writes, locks, status, size
 * changes, deletion) takes SLOW_SHARE_DELAY_MS longer (default 2, a round trip), and reads and
 * writes are held to SLOW_SHARE_MBPS megabytes (10^6 bytes) a second (default 10) in each
 * process. The delay comes after the real call, so a lock taken stays taken while the data
 * "travels". Without SLOW_SHARE_DIR nothing is slowed. Child processes inherit the variables,
 * so a program and the copies it starts are slowed alike.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kMostFds = 65536 };

static atomic_bool slow_fd[kMostFds];
static char share_dir[4096];
static size_t share_dir_len;
static long delay_ns = 2000000;
static double bytes_per_ns = 10e6 / 1e9;

__attribute__((constructor)) static void read_settings(void) {
  const char* dir = getenv("SLOW_SHARE_DIR");
  if (dir != NULL && dir[0] != '\0' && strlen(dir) < sizeof share_dir) {
    strcpy(share_dir, dir);
    share_dir_len = strlen(share_dir);
    while (share_dir_len > 1 && share_dir[share_dir_len - 1] == '/') share_dir[--share_dir_len] = '\0';
  }
  const char* delay = getenv("SLOW_SHARE_DELAY_MS");
  if (delay != NULL) delay_ns = (long)(atof(delay) * 1e6);
  const char* mbps = getenv("SLOW_SHARE_MBPS");
  if (mbps != NULL && atof(mbps) > 0) bytes_per_ns = atof(mbps) * 1e6 / 1e9;
}

/* Whether path names something under the share folder. Relative paths are not slowed. */
static int on_share(const char* path) {
  if (share_dir_len == 0 || path == NULL) return 0;
  return strncmp(path, share_dir, share_dir_len) == 0 &&
         (path[share_dir_len] == '/' || path[share_dir_len] == '\0');
}

static int is_slow(int fd) { return fd >= 0 && fd < kMostFds && atomic_load(&slow_fd[fd]); }

static void mark(int fd, int slow) {
  if (fd >= 0 && fd < kMostFds) atomic_store(&slow_fd[fd], slow != 0);
}

/* Sleeps for the round trip plus the time bytes take at the capped speed, keeping errno. */
static void travel(size_t bytes) {
  const int saved = errno;
  const double ns = (double)delay_ns + (double)bytes / bytes_per_ns;
  struct timespec left = {(time_t)(ns / 1e9), (long)(ns - (double)(time_t)(ns / 1e9) * 1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

#define REAL(type, name, args) \
  static type(*real) args = NULL; \
  if (real == NULL) *(void**)&real = next(name)

static int opened(int fd, const char* path) {
  const int slow = on_share(path);
  mark(fd, fd >= 0 && slow);
  if (slow) travel(0);
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  REAL(int, "open", (const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(real(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
  REAL(int, "open64", (const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(real(path, flags, mode), path);
}

int openat(int dir, const char* path, int flags, ...) {
  REAL(int, "openat", (int, const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(real(dir, path, flags, mode), path);
}

int openat64(int dir, const char* path, int flags, ...) {
  REAL(int, "openat64", (int, const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(real(dir, path, flags, mode), path);
}

int close(int fd) {
  REAL(int, "close", (int));
  const int slow = is_slow(fd);
  mark(fd, 0);
  const int result = real(fd);
  if (slow) travel(0);
  return result;
}

static ssize_t moved(int fd, ssize_t n) {
  if (is_slow(fd)) travel(n > 0 ? (size_t)n : 0);
  return n;
}

ssize_t read(int fd, void* buf, size_t count) {
  REAL(ssize_t, "read", (int, void*, size_t));
  return moved(fd, real(fd, buf, count));
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  REAL(ssize_t, "pread", (int, void*, size_t, off_t));
  return moved(fd, real(fd, buf, count, offset));
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  REAL(ssize_t, "pread64", (int, void*, size_t, off_t));
  return moved(fd, real(fd, buf, count, offset));
}

ssize_t write(int fd, const void* buf, size_t count) {
  REAL(ssize_t, "write", (int, const void*, size_t));
  return moved(fd, real(fd, buf, count));
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  REAL(ssize_t, "pwrite", (int, const void*, size_t, off_t));
  return moved(fd, real(fd, buf, count, offset));
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  REAL(ssize_t, "pwrite64", (int, const void*, size_t, off_t));
  return moved(fd, real(fd, buf, count, offset));
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  REAL(ssize_t, "pwritev", (int, const struct iovec*, int, off_t));
  return moved(fd, real(fd, iov, count, offset));
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
  REAL(ssize_t, "pwritev64", (int, const struct iovec*, int, off_t));
  return moved(fd, real(fd, iov, count, offset));
}

ssize_t preadv(int fd, const struct iovec* iov, int count, off_t offset) {
  REAL(ssize_t, "preadv", (int, const struct iovec*, int, off_t));
  return moved(fd, real(fd, iov, count, offset));
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  REAL(int, "fallocate", (int, int, off_t, off_t));
  const int result = real(fd, mode, offset, len);
  if (is_slow(fd)) travel(0);
  return result;
}

/* fcntl's third argument is an int or a pointer; passing it on as a pointer-sized integer
 * covers both on the platforms we run on. Both names go to the same call. */
static int slowed_fcntl(int (*real)(int, int, ...), int fd, int cmd, va_list ap) {
  void* arg = va_arg(ap, void*);
  const int result = real(fd, cmd, arg);
  if (is_slow(fd)) travel(0);
  return result;
}

int fcntl(int fd, int cmd, ...) {
  REAL(int, "fcntl", (int, int, ...));
  va_list ap;
  va_start(ap, cmd);
  const int result = slowed_fcntl(real, fd, cmd, ap);
  va_end(ap);
  return result;
}

int fcntl64(int fd, int cmd, ...) {
  REAL(int, "fcntl64", (int, int, ...));
  va_list ap;
  va_start(ap, cmd);
  const int result = slowed_fcntl(real, fd, cmd, ap);
  va_end(ap);
  return result;
}

int fstat(int fd, struct stat* st) {
  REAL(int, "fstat", (int, struct stat*));
  const int result = real(fd, st);
  if (is_slow(fd)) travel(0);
  return result;
}

/* statx on a descriptor (an empty path with AT_EMPTY_PATH) or on a path under the share. */
int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* buf) {
  REAL(int, "statx", (int, const char*, int, unsigned int, struct statx*));
  const int result = real(dir, path, flags, mask, buf);
  if ((path[0] == '\0' && is_slow(dir)) || on_share(path)) travel(0);
  return result;
}

int stat(const char* path, struct stat* st) {
  REAL(int, "stat", (const char*, struct stat*));
  const int result = real(path, st);
  if (on_share(path)) travel(0);
  return result;
}

int ftruncate(int fd, off_t length) {
  REAL(int, "ftruncate", (int, off_t));
  const int result = real(fd, length);
  if (is_slow(fd)) travel(0);
  return result;
}

int posix_fallocate(int fd, off_t offset, off_t len) {
  REAL(int, "posix_fallocate", (int, off_t, off_t));
  const int result = real(fd, offset, len);
  if (is_slow(fd)) travel(0);
  return result;
}

int unlink(const char* path) {
  REAL(int, "unlink", (const char*));
  const int result = real(path);
  if (on_share(path)) travel(0);
  return result;
}
