// A lock that crosses the share: a lock folder beside a room file, made by mkdir.
//
// The file locks of file_hold.h keep copies apart only where the mount carries them to the
// server; behind FUSE clients (sshfs, smbnetfs, GNOME's gvfs) they hold on one machine only.
// Making a folder is decided by the server for SFTP, SMB and NFS, on every client: of two
// copies that make one name at once, one gets EEXIST, so copies on every machine that reach the
// share see one another's lock. (An exclusive create of a file is not enough: smbnetfs lets two
// mounts both create one new file.) Every change of a room file (a read-modify-write: a post, a
// leave line, Exit's rewrite, a join, a count down; and a save: the reset) takes the lock of that
// file first, then its hold, and lets go of both when done; a load goes without it. The leave's
// reset takes the chat log file's lock and then the chat file's, in the order of their holds,
// and no rule takes them the other way round.
//
// The lock of NAME is the folder "NAME.lock" in the same folder, and the file "owner" in it
// says who has it, one item a line: the host name, the process id, the boot id of that host and
// the process's start time, then a token of that take, which tells a holder its own lock when
// it lets go of it. While it is held the owner file is written again every kRefresh, so that
// its modification time, set by the server's clock, tells that the holder is alive. A lock whose
// holder is gone is broken:
//  - on the same host (same host name and boot id): when the process has ended, or its id now
//    names another process (another start time);
//  - from another host (or the same one after a restart): when it was not written for kLease by
//    the server's clock, which is read off a file just written beside it rather than taken from
//    this machine's clock;
//  - a lock folder without an owner file (its taker ended between making the folder and
//    writing the file): when the folder is older than kLease by the server's clock.
// Breaking renames the lock folder to a name of this process's own and then removes it, so that
// of two copies breaking one lock at once only one succeeds, and neither removes a lock just
// taken by a third. Letting go renames it aside too, so that the lock is gone at once even where
// the share refuses for a moment to remove a file only just closed.
//
// A lock file in place of the folder, as an earlier version of the program made, is a lock all
// the same: waited for, and broken by the same rules from its own lines.
//
// A folder in which nothing can be made (no write access, a read-only share) gets no lock: the
// hold is then all there is, as it was before. Copies on Windows never look at the lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "file_hold.h"

namespace velodi {

class ShareLock {
 public:
  // How often a held lock's owner file is written again, and how long one that is not written
  // is taken as alive, by the server's clock.
  static constexpr std::chrono::milliseconds kRefresh{500};
  static constexpr std::chrono::seconds kLease{10};

  // The lock folder of the room file at path: path + ".lock".
  static std::string path_for(const std::string& path);
  // The file that says who holds the lock at lock_path: lock_path + "/owner".
  static std::string owner_path(const std::string& lock_path);

  // Takes the lock of the room file at path: makes its lock folder, waiting out another copy's
  // lock as a hold is waited for (file_hold.h; at least as long as for a file of wait_size
  // bytes, or of the room file's size), and breaking a lock whose holder is gone. Answers an
  // empty lock (held() false) where the folder takes nothing new. Answers nothing when another
  // copy kept its lock past the wait, *why then being Refusal::held_by_writer. Never raises.
  static std::optional<ShareLock> take(const std::string& path, Refusal* why, off_t wait_size = 0);

  // An empty lock, for a file that takes none.
  static ShareLock none();

  ShareLock(ShareLock&& other) noexcept;
  ShareLock& operator=(ShareLock&& other) noexcept;
  ShareLock(const ShareLock&) = delete;
  ShareLock& operator=(const ShareLock&) = delete;
  // Lets go of the lock (release).
  ~ShareLock();

  // Whether a lock was made.
  bool held() const { return held_ != nullptr; }

  // Whether the lock is still this one, as far as can be told: false when its owner file now
  // says another take (a copy that took this lock for stale broke it, and it or a third copy
  // holds the lock now). An empty lock, or an owner file that cannot be read, answers true.
  bool still_ours() const;

  // Removes the lock and stops writing it. Safe to call twice.
  void release() noexcept;

  // Who this process is, as the lines of its owner files begin: host name, process id, boot id,
  // start time, each followed by LF.
  static std::string owner_text();

  // Whether the lock at lock_path (a lock folder, or a lock file of an earlier version), as it
  // is now, has a holder that is gone (see above). An owner file that cannot be read is not
  // taken as stale.
  static bool stale(const std::string& lock_path);

 private:
  struct Held;
  explicit ShareLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

}  // namespace velodi
