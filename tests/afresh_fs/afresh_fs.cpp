// afresh_fs: a FUSE file system that passes every call through to a backing folder, but opens
// files the way GNOME's share client (gvfs-fuse) does, and can be made to fill up like a disk.
//
//   afresh_fs BACKING MOUNTPOINT [--budget-file=PATH] [fuse options...]
//
// Opens:
//  - an existing file opened for reading and writing (O_RDWR) is refused with EOPNOTSUPP;
//  - an open for writing only (O_WRONLY) is let through when it truncates (O_TRUNC) or appends
//    (O_APPEND), and refused with EOPNOTSUPP otherwise: such a client cannot write into the
//    middle of a file, only write one afresh or add to its end;
//  - reading opens and the creation of a new file are let through.
//
// The disk that fills: PATH (outside the mount) holds the number of bytes that may still be
// written, in decimal, or "-" (or nothing, or no file at all) for no limit. Once that many
// bytes have been written through the mount since PATH last changed, every further write fails
// with ENOSPC; a write that straddles the limit writes what fits and reports that short count,
// as a full disk does. PATH is looked at on each write, so a test can change it between steps
// (best by renaming a new file over it: every change then shows as a new file).
//
// Locks are not implemented here: the kernel keeps POSIX, OFD and flock locks of the mount
// itself, as it does for every FUSE client that has no lock call.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The backing folder, opened once; every path of the mount is looked up beneath it.
int g_backing = -1;

// The path of the mount, as a path beneath the backing folder.
const char* rel(const char* path) {
  while (*path == '/') ++path;
  return *path == '\0' ? "." : path;
}

int fail() { return -errno; }

// The budget of bytes that writes may still use, as the budget file says.
class Budget {
 public:
  void set_file(std::string path) { path_ = std::move(path); }

  // How many of count bytes a write may write now: count when there is no limit, 0 when the
  // budget is used up.
  std::size_t allowed(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh();
    if (!limit_) return count;
    const std::uint64_t left = *limit_ > written_ ? *limit_ - written_ : 0;
    return left < count ? static_cast<std::size_t>(left) : count;
  }

  void wrote(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ += count;
  }

 private:
  // What identifies one version of the budget file.
  struct Stamp {
    bool there = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& o) const {
      return there == o.there && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };

  static Stamp stamp_of(const std::string& path) {
    Stamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.there = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
  }

  // The limit the file's text gives: digits for a number of bytes, "-" or nothing for none.
  static std::optional<std::uint64_t> parse(std::string_view text, const std::string& path) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty() || text == "-") return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') {
        std::fprintf(stderr, "afresh_fs: %s holds no number of bytes; no limit\n", path.c_str());
        return std::nullopt;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }

  // Reads the budget file again when it has changed since it was last read, and starts the
  // count of bytes written anew.
  void refresh() {
    if (path_.empty()) return;
    const Stamp now = stamp_of(path_);
    if (read_once_ && now == stamp_) return;
    read_once_ = true;
    stamp_ = now;
    written_ = 0;
    limit_.reset();
    if (!now.there) return;
    std::string text;
    if (FILE* f = std::fopen(path_.c_str(), "rb")) {
      char buf[64];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 256) text.append(buf, n);
      std::fclose(f);
    }
    limit_ = parse(text, path_);
  }

  std::mutex mutex_;
  std::string path_;
  bool read_once_ = false;
  Stamp stamp_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t written_ = 0;
};

Budget g_budget;

int fd_of(const fuse_file_info* fi) { return static_cast<int>(fi->fh); }

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Every look goes to the backing folder: a test reads and changes it beside the mount.
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // An open with O_TRUNC must reach open() as such, not as a truncate and a plain open for
  // writing (which is refused).
  if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  return nullptr;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  const int rc = fi != nullptr ? ::fstat(fd_of(fi), st) : ::fstatat(g_backing, rel(path), st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : fail();
}

int op_readlink(const char* path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  const ssize_t n = ::readlinkat(g_backing, rel(path), buf, size - 1);
  if (n < 0) return fail();
  buf[n] = '\0';
  return 0;
}

int op_mkdir(const char* path, mode_t mode) { return ::mkdirat(g_backing, rel(path), mode) == 0 ? 0 : fail(); }
int op_unlink(const char* path) { return ::unlinkat(g_backing, rel(path), 0) == 0 ? 0 : fail(); }
int op_rmdir(const char* path) { return ::unlinkat(g_backing, rel(path), AT_REMOVEDIR) == 0 ? 0 : fail(); }

int op_symlink(const char* target, const char* path) {
  return ::symlinkat(target, g_backing, rel(path)) == 0 ? 0 : fail();
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  return ::renameat2(g_backing, rel(from), g_backing, rel(to), flags) == 0 ? 0 : fail();
}

int op_link(const char* from, const char* to) {
  return ::linkat(g_backing, rel(from), g_backing, rel(to), 0) == 0 ? 0 : fail();
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  const int rc = fi != nullptr ? ::fchmod(fd_of(fi), mode) : ::fchmodat(g_backing, rel(path), mode, 0);
  return rc == 0 ? 0 : fail();
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  const int rc = fi != nullptr ? ::fchown(fd_of(fi), uid, gid)
                               : ::fchownat(g_backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : fail();
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return ::ftruncate(fd_of(fi), size) == 0 ? 0 : fail();
  const int fd = ::openat(g_backing, rel(path), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail();
  const int rc = ::ftruncate(fd, size) == 0 ? 0 : fail();
  ::close(fd);
  return rc;
}

// The flags the backing folder is opened with for the flags of an open of the mount: O_DIRECT
// is left to the kernel's side (the backing folder may not take it).
int backing_flags(int flags) { return (flags & ~(O_DIRECT | O_CREAT | O_EXCL | O_NOCTTY)) | O_CLOEXEC; }

// Whether an open of an existing file with these flags is refused, as the share client does.
bool refused(int flags) {
  const int access = flags & O_ACCMODE;
  if (access == O_RDWR) return true;
  if (access == O_WRONLY) return (flags & (O_TRUNC | O_APPEND)) == 0;
  return false;
}

int op_open(const char* path, fuse_file_info* fi) {
  if (refused(fi->flags)) return -EOPNOTSUPP;
  const int fd = ::openat(g_backing, rel(path), backing_flags(fi->flags));
  if (fd < 0) return fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  // A new file is created whatever it is opened for; one that turns out to be there already
  // is opened as open() would.
  int fd = ::openat(g_backing, rel(path), backing_flags(fi->flags) | O_CREAT | O_EXCL, mode);
  if (fd < 0 && errno == EEXIST && (fi->flags & O_EXCL) == 0) {
    if (refused(fi->flags)) return -EOPNOTSUPP;
    fd = ::openat(g_backing, rel(path), backing_flags(fi->flags));
  }
  if (fd < 0) return fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(fd_of(fi), buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const std::size_t fits = g_budget.allowed(size);
  if (fits == 0 && size > 0) return -ENOSPC;
  const ssize_t n = ::pwrite(fd_of(fi), buf, fits, offset);
  if (n < 0) return fail();
  g_budget.wrote(static_cast<std::size_t>(n));
  return static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* st) { return ::fstatvfs(g_backing, st) == 0 ? 0 : fail(); }

int op_flush(const char*, fuse_file_info* fi) {
  // A close of a duplicate reports what a close of the file would, without closing it.
  const int dup = ::dup(fd_of(fi));
  if (dup < 0) return fail();
  return ::close(dup) == 0 ? 0 : fail();
}

int op_release(const char*, fuse_file_info* fi) {
  ::close(fd_of(fi));
  return 0;
}

int op_fsync(const char*, int datasync, fuse_file_info* fi) {
  const int rc = datasync != 0 ? ::fdatasync(fd_of(fi)) : ::fsync(fd_of(fi));
  return rc == 0 ? 0 : fail();
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
  const int fd = ::openat(g_backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (filler(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int op_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  const int rc = fi != nullptr ? ::futimens(fd_of(fi), tv) : ::utimensat(g_backing, rel(path), tv, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : fail();
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.truncate = op_truncate;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.readdir = op_readdir;
  ops.utimens = op_utimens;
  return ops;
}

int usage() {
  std::fprintf(stderr, "usage: afresh_fs BACKING MOUNTPOINT [--budget-file=PATH] [fuse options...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argv[1][0] == '-') return usage();
  g_backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_backing < 0) {
    std::fprintf(stderr, "afresh_fs: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  constexpr std::string_view kBudgetOption = "--budget-file=";
  // FUSE's own arguments: the program's name, then all but the backing folder and the budget.
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.substr(0, kBudgetOption.size()) == kBudgetOption) {
      g_budget.set_file(std::string(a.substr(kBudgetOption.size())));
    } else {
      args.push_back(argv[i]);
    }
  }
  args.push_back(nullptr);
  const fuse_operations ops = operations();
  return fuse_main(static_cast<int>(args.size() - 1), args.data(), &ops, nullptr);
}
