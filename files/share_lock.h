// A lock that crosses the share: a lock file (or folder) beside a room file, made exclusively.
//
// The file locks of file_hold.h keep copies apart only where the mount carries them to the
// server; behind FUSE clients (sshfs, smbnetfs, GNOME's gvfs) they hold on one machine only. An
// exclusive create of a new name is decided by the server for SFTP, SMB and NFS, so copies on
// every machine that reach the share see one another's lock. Every change of a room file (a
// read-modify-write: a post, a leave line, Exit's rewrite, a join, a count down; and a save: the
// reset) takes the lock of that file first, then its hold, and lets go of both when done; a load
// goes without it (but see line_file.h). The leave's reset takes the chat log file's lock and
// then the chat file's, in the order of their holds, and no rule takes them the other way round.
//
// The lock of NAME is "NAME.lock" in the same folder, made in one of two forms, as the share
// needs (lock_is_folder):
//  - a file made with O_CREAT | O_EXCL, which holds the owner's lines: on every share but
//    smbnetfs. (sshfs keeps a folder that another machine removed for 20 seconds, whatever is
//    asked of it, but forgets a removed file as soon as an open of it fails.)
//  - a folder made by mkdir, with the owner's lines in the file "owner" in it: on smbnetfs, which
//    lets two mounts both create one new file, but makes only one of them a folder.
// Either form is a lock for every copy, whichever form it makes itself: both take the one name.
// The owner's lines say who has it, one item a line: the host name, the process id, the boot id
// of that host and the process's start time, then a token of that take, which tells a holder
// its own lock when it lets go of it. While it is held they are written again every kRefresh,
// so that their modification time, set by the server's clock, tells that the holder is alive. A
// lock whose holder is gone is broken:
//  - on the same host (same host name and boot id): when the process has ended, or its id now
//    names another process (another start time);
//  - from another host (or the same one after a restart): when it was not written for kLease by
//    the server's clock, which is read off a file just written beside it rather than taken from
//    this machine's clock;
//  - a lock folder without an owner file (its taker ended between making the folder and
//    writing the file): when the folder is older than kLease by the server's clock.
// Breaking renames the lock to a name of this process's own and then removes it, so that of two
// copies breaking one lock at once only one succeeds, and neither removes a lock just taken by a
// third. Letting go renames it aside too, so that the lock is gone for everyone at once.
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

// Whether the lock of the room file at path is made as a folder (see above). A test puts its
// own rule in place, and puts this one back when it ends.
using LockFormRule = bool (*)(const std::string& path);
extern LockFormRule lock_is_folder;
// The program's rule: a folder on smbnetfs, a file elsewhere.
bool folder_where_creates_race(const std::string& path);

class ShareLock {
 public:
  // How often a held lock's owner file is written again, and how long one that is not written
  // is taken as alive, by the server's clock.
  static constexpr std::chrono::milliseconds kRefresh{500};
  static constexpr std::chrono::seconds kLease{10};

  // The lock of the room file at path: path + ".lock".
  static std::string path_for(const std::string& path);
  // The file that says who holds the lock folder at lock_path: lock_path + "/owner".
  static std::string owner_path(const std::string& lock_path);

  // Takes the lock of the room file at path: makes its lock, waiting out another copy's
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

  // Whether the lock at lock_path (a lock file or a lock folder), as it is now, has a holder
  // that is gone (see above). Owner's lines that cannot be read are not taken as stale.
  static bool stale(const std::string& lock_path);

 private:
  struct Held;
  explicit ShareLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

}  // namespace velodi
