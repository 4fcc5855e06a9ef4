#include "share_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "share_answer.h"
#include "share_kind.h"
#include "small_file.h"
#include "sys_io.h"

namespace velodi {

namespace {

// Writes the owner's lines at the start of the lock file fd; answers whether they are all there.
// Lines written only in part (a full disk) are cut away, so that the file is empty rather than
// another copy's lines that the release would leave alone: an empty lock file is still this
// copy's, and is let go; its age tells others when they may break it.
bool write_owner(int fd, const std::string& owner) {
  const ssize_t n = ::pwrite(fd, owner.data(), owner.size(), 0);
  if (n == static_cast<ssize_t>(owner.size())) return true;
  if (n > 0 && ::ftruncate(fd, 0) != 0) {
    // The file keeps the part: another copy breaks the lock once it has aged.
  }
  return false;
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstSleep = std::chrono::milliseconds(1);
constexpr auto kLongestSleep = std::chrono::milliseconds(20);
// How much longer than for a hold a lock in the way is waited for.
constexpr auto kCachedNameWait = std::chrono::seconds(2);
// How often a lock in the way is looked at to tell whether its holder is gone.
constexpr auto kStaleLook = std::chrono::milliseconds(250);

std::string host_name() {
  std::vector<char> name(256, '\0');
  if (::gethostname(name.data(), name.size() - 1) != 0) return "?";
  return name.data();
}

// The start time of process pid since the host's boot, in clock ticks (field 22 of its stat
// file), which tells a process apart from a later one given the same id; empty when unknown.
std::string start_time_of(pid_t pid) {
  const auto stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  const auto after_name = stat->rfind(')');
  if (after_name == std::string::npos) return {};
  // Fields from the third (the state) on, after the name in parentheses.
  std::size_t at = after_name + 1;
  for (int field = 3; field <= 22; ++field) {
    const auto start = stat->find_first_not_of(' ', at);
    if (start == std::string::npos) return {};
    const auto end = stat->find(' ', start);
    if (field == 22) return stat->substr(start, end == std::string::npos ? std::string::npos : end - start);
    at = end;
  }
  return {};
}

// Who holds a lock file, as its lines say.
struct Owner {
  std::string host;
  pid_t pid = 0;
  std::string boot;
  std::string started;
};

std::optional<Owner> parse_owner(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (lines.size() < 4) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  char* end = nullptr;
  const long pid = std::strtol(lines[1].c_str(), &end, 10);
  if (lines[1].empty() || *end != '\0' || pid <= 0) return std::nullopt;
  return Owner{lines[0], static_cast<pid_t>(pid), lines[2], lines[3]};
}

// The time now by the clock of the server that holds the folder of lock_path: the modification
// time of a file of this process's own written beside it, asked of the server afresh. This
// machine's clock where no such file can be written.
timespec server_now(const std::string& lock_path) {
  const std::string clock = lock_path + ".clock." + host_name() + "." + std::to_string(::getpid());
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int fd = ::open(clock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
  if (fd < 0) return now;
  const bool written = ::write(fd, "\n", 1) == 1;
  ::close(fd);
  struct statx sx {};
  if (written && ::statx(AT_FDCWD, clock.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_MTIME, &sx) == 0) {
    now = timespec{sx.stx_mtime.tv_sec, static_cast<long>(sx.stx_mtime.tv_nsec)};
  }
  ::unlink(clock.c_str());
  return now;
}

// The modification time of the file at path, asked of the server afresh.
std::optional<timespec> modified_time(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_MTIME, &sx) != 0) {
    return std::nullopt;
  }
  return timespec{sx.stx_mtime.tv_sec, static_cast<long>(sx.stx_mtime.tv_nsec)};
}

// Whether a process of this host with this id and start time is running.
bool running(pid_t pid, const std::string& started) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::string now = start_time_of(pid);
  return now.empty() || started.empty() || now == started;
}

// A name for setting a lock file aside that no other process uses.
std::string aside_name(const std::string& lock_path) {
  static std::atomic<unsigned> serial{0};
  return lock_path + ".broken." + host_name() + "." + std::to_string(::getpid()) + "." +
         std::to_string(serial.fetch_add(1));
}

// What a lock file let go of holds until it is removed.
constexpr std::string_view kReleased = "released\n";

// Runs step (a removal or a rename) until it succeeds, waiting a moment while the share says the
// file is busy (a file closed only just now). Answers whether it succeeded; a step that finds
// nothing there counts as done when gone_is_done.
bool until_not_busy(const std::function<int()>& step, bool gone_is_done) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  Clock::duration sleep = kFirstSleep;
  for (;;) {
    if (step() == 0 || (gone_is_done && errno == ENOENT)) return true;
    if ((errno != EBUSY && errno != ENOTEMPTY) || Clock::now() + sleep > until) return false;
    std::this_thread::sleep_for(sleep);
    sleep = std::min<Clock::duration>(sleep * 2, kLongestSleep);
  }
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file that holds the lines of the lock at lock_path: the owner file in the lock folder, or
// the lock file of an earlier version itself.
std::string lines_file(const std::string& lock_path) {
  return is_folder(lock_path) ? ShareLock::owner_path(lock_path) : lock_path;
}

// Removes the lock at path, a folder with its owner file or a lock file. Answers whether it is gone.
bool remove_lock(const std::string& path) {
  if (!is_folder(path)) return until_not_busy([&] { return ::unlink(path.c_str()); }, true);
  const std::string owner = ShareLock::owner_path(path);
  if (!until_not_busy([&] { return ::unlink(owner.c_str()); }, true)) return false;
  return until_not_busy([&] { return ::rmdir(path.c_str()); }, true);
}

// Puts the live lock set aside at aside back at lock_path, unless a newer lock stands there,
// which then rules; the one set aside is removed in that case.
void put_back(const std::string& aside, const std::string& lock_path) {
  if (!is_folder(aside)) {
    // A lock file: a second name that cannot replace one made since, then the first one goes.
    if (::link(aside.c_str(), lock_path.c_str()) != 0) {
      // A lock was made since: it rules.
    }
    remove_lock(aside);
    return;
  }
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lock_path.c_str(), RENAME_NOREPLACE) == 0) return;
  // A share that takes no flags on a rename: only where nothing stands since.
  struct stat st {};
  if ((errno == EINVAL || errno == ENOSYS) && ::lstat(lock_path.c_str(), &st) != 0 && errno == ENOENT &&
      ::rename(aside.c_str(), lock_path.c_str()) == 0) {
    return;
  }
  remove_lock(aside);
}

// Writes the mark of a lock let go over the start of the owner file at path: in place where the
// share lets a file be written so, else through a truncating open (a share that writes files
// only afresh). Left unmarked, the lock ages until another copy breaks it.
void mark_released(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == ENOTSUP)) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  }
  if (fd < 0) return;
  if (::pwrite(fd, kReleased.data(), kReleased.size(), 0) != static_cast<ssize_t>(kReleased.size())) {
    // Unmarked: it ages until another copy breaks it.
  }
  ::close(fd);
}

// Breaks the stale lock at lock_path: sets it aside under a name of its own, and removes it
// there. Had another copy broken it first and taken the lock anew meanwhile, the lock set aside
// is that live one: it is put back (unless yet another has been made) and left alone. Answers
// false when the folder does not let this user move it (a folder with the sticky bit, the lock
// another user's).
bool break_lock(const std::string& lock_path) {
  const std::string aside = aside_name(lock_path);
  if (::rename(lock_path.c_str(), aside.c_str()) != 0) {
    return errno != EPERM && errno != EACCES;  // else broken or let go by another copy first
  }
  if (ShareLock::stale(aside)) {
    remove_lock(aside);
  } else {
    put_back(aside, lock_path);
  }
  return true;
}

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

// The lock file made, and the thread that writes it again while it is held.
struct ShareLock::Held {
  int fd = -1;             // the owner file, open for writing
  std::string path;        // the lock: a file, or a folder
  std::string owner_file;  // where the owner's lines are: the lock file, or the folder's owner file
  std::string owner;  // the bytes written: who holds it, and the token of this take
  std::chrono::steady_clock::time_point taken{};  // when it was made
  bool timed = false;  // on a network share: how long it was held is noted (note_hold_length)
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread refresher;

  void refresh() {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, kRefresh, [this] { return stop; })) {
      // Written again with the same bytes: the server sets the modification time. A share
      // that writes a file only as a stream from its start takes no second write at its start:
      // the time is set instead.
      if (!write_owner(fd, owner) && ::futimens(fd, nullptr) != 0) {
        // A share that stopped answering: the owner file ages, and another copy may break it.
      }
    }
  }
};

namespace {

// Makes the file at path, which must be new, for writing; its descriptor, or -1.
int make_file(const std::string& path) {
  return sys_io::open_fn(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
}

}  // namespace

bool folder_where_creates_race(const std::string& path) { return fuse_client_of(path) == "smbnetfs"; }

LockFormRule lock_is_folder = folder_where_creates_race;

std::string ShareLock::path_for(const std::string& path) { return path + ".lock"; }

std::string ShareLock::owner_path(const std::string& lock_path) { return lock_path + "/owner"; }

std::string ShareLock::owner_text() {
  const pid_t pid = ::getpid();
  return host_name() + "\n" + std::to_string(pid) + "\n" + boot_id() + "\n" + start_time_of(pid) + "\n";
}

namespace {

// Whether the file at path was last written more than the lease ago, by the clock of the server
// that holds lock_path.
bool older_than_lease(const std::string& path, const std::string& lock_path) {
  const auto modified = modified_time(path);
  if (!modified) return false;
  const timespec now = server_now(lock_path);
  return now.tv_sec - modified->tv_sec > static_cast<time_t>(ShareLock::kLease.count());
}

}  // namespace

bool ShareLock::stale(const std::string& lock_path) {
  const std::string file = lines_file(lock_path);
  const auto text = read_small(file);
  if (!text) {
    // A lock folder whose owner file is not there: its taker ended before writing it, or is
    // writing it now. The folder's age tells.
    struct stat st {};
    const bool missing = file != lock_path && ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
    return missing && older_than_lease(lock_path, lock_path);
  }
  if (text->rfind(kReleased, 0) == 0) return true;
  const auto owner = parse_owner(*text);
  // On this host (not restarted since), the process tells: the file's age does not matter.
  if (owner && owner->host == host_name() && owner->boot == boot_id()) return !running(owner->pid, owner->started);
  // From elsewhere, or an owner file still being written: its age by the server's clock.
  return older_than_lease(file, lock_path);
}

std::optional<ShareLock> ShareLock::take(const std::string& path, Refusal* why, off_t wait_size) {
  const std::string lock_path = path_for(path);
  // A token of this take after the owner's lines tells this lock file from any other, also one
  // this process made before (inode numbers do not: some FUSE clients give a file one through
  // its path and another through an open descriptor).
  static std::atomic<unsigned> takes{0};
  const std::string owner = owner_text() + std::to_string(takes.fetch_add(1)) + "\n";
  const auto start = Clock::now();
  // As long as a hold is waited for, and a little more: a client may go on seeing a lock file
  // that another machine has removed for as long as it keeps names cached (a second, for FUSE
  // clients that keep libfuse's default).
  const auto budget = hold_wait(std::max(wait_size, size_of(path))) + kCachedNameWait;
  Clock::duration sleep = Clock::duration::zero();
  std::optional<bool> on_share;  // whether the room is on a network share, asked at the first wait
  auto next_look = start;
  const bool folder = lock_is_folder(path);
  for (;;) {
    // The lock file, or the lock folder and then its owner file.
    const std::string owner_file = folder ? owner_path(lock_path) : lock_path;
    const int made = folder ? ::mkdir(lock_path.c_str(), 0777) : make_file(lock_path);
    const int err = errno;
    note_answer();  // a share that answers, if only that another copy has the lock
    if (made >= 0) {
      const int fd = folder ? make_file(owner_file) : made;
      if (fd < 0) {
        // A folder that takes a folder but no file in it: the hold alone keeps copies apart.
        ::rmdir(lock_path.c_str());
        return ShareLock(nullptr);
      }
      auto held = std::make_unique<Held>();
      held->fd = fd;
      held->path = lock_path;
      held->owner_file = owner_file;
      held->owner = owner;
      held->taken = Clock::now();
      if (!on_share) on_share = on_network_share(path);
      held->timed = *on_share;
      write_owner(fd, owner);
      Held* refreshed = held.get();
      try {
        held->refresher = std::thread([refreshed] { refreshed->refresh(); });
      } catch (const std::system_error&) {
        // No thread left to keep it fresh: it is let go at once, and the hold alone keeps
        // copies apart this time.
        ShareLock(std::move(held)).release();
        return ShareLock(nullptr);
      }
      return ShareLock(std::move(held));
    }
    // A folder that takes no new file: the hold alone keeps copies apart, as it always did. A
    // share may tell a name already taken by another error than EEXIST (sshfs, from SFTP's
    // plain failure, says EPERM): a lock that is there is a lock in the way, whatever the error.
    struct stat there {};
    if (err != EEXIST && ::lstat(lock_path.c_str(), &there) != 0) return ShareLock(nullptr);
    // Whether the lock is stale is looked at first and then every kStaleLook only: each look
    // opens the lock file, and a share may refuse its holder to remove it while it is open
    // (smbnetfs). A stale lock is broken, and the create tried again after the sleep.
    if (Clock::now() >= next_look) {
      // A stale lock that this user may not break would keep every copy out for good: the hold
      // alone keeps copies apart then, as where no lock file can be made.
      if (stale(lock_path) && !break_lock(lock_path)) return ShareLock(nullptr);
      next_look = Clock::now() + kStaleLook;
    }
    *why = Refusal::held_by_writer;
    if (!on_share) on_share = on_network_share(path);
    sleep = next_pause(sleep, *on_share, Clock::now() - start);
    if (Clock::now() + sleep > start + budget) return std::nullopt;
    std::this_thread::sleep_for(sleep);
  }
}

ShareLock::ShareLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

ShareLock ShareLock::none() { return ShareLock(nullptr); }

ShareLock::ShareLock(ShareLock&& other) noexcept : held_(std::move(other.held_)) {}

ShareLock& ShareLock::operator=(ShareLock&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
  }
  return *this;
}

ShareLock::~ShareLock() { release(); }

bool ShareLock::still_ours() const {
  if (!held_) return true;
  const auto now = read_small(held_->owner_file);
  return !now || *now == held_->owner || now->empty();
}

void ShareLock::release() noexcept {
  if (!held_) return;
  {
    const std::lock_guard lock(held_->mutex);
    held_->stop = true;
  }
  held_->wake.notify_all();
  if (held_->refresher.joinable()) held_->refresher.join();
  // Closed before anything else is done with it: a FUSE client keeps a removed file that is
  // still open under a hidden name, and GNOME's share client lets no file be opened again while
  // it is open for writing.
  ::close(held_->fd);
  // Removed only while it is still this lock: one broken as stale may stand for another copy's
  // lock by now. Empty, it is this one whose first write did not land.
  const std::string& owner_file = held_->owner_file;
  const auto now = read_small(owner_file);
  const bool ours = now && (*now == held_->owner || now->empty());
  // Set aside in one step, so that the lock is gone for everyone at once, then removed there.
  const std::string aside = aside_name(held_->path);
  if (ours && until_not_busy([&] { return ::rename(held_->path.c_str(), aside.c_str()); }, false)) {
    remove_lock(aside);
  } else if (ours) {
    // A share that refuses for a moment to move a file only just closed (smbnetfs answers EBUSY):
    // the owner file is marked as let go, and any copy breaks the lock at once. The owner's
    // lines after the mark are left as they are (a cut of the file can hang for seconds on
    // smbnetfs): an owner file that begins with the mark is let go.
    mark_released(owner_file);
  }
  // The lock is held for a whole change of the room file, its hold within it: on a network share
  // that is the time other copies queue behind.
  if (held_->timed) note_hold_length(std::chrono::steady_clock::now() - held_->taken);
  held_.reset();
}

}  // namespace velodi
