// A lock that crosses the share: a lock file beside a room file, made by an exclusive create.
//
// The file locks of file_hold.h keep copies apart only where the mount carries them to the
// server; behind FUSE clients (sshfs, smbnetfs, GNOME's gvfs) they hold on one machine only. An
// exclusive create (O_CREAT | O_EXCL) is decided by the server for SFTP and SMB (and NFS), so
// copies on every machine that reach the share see one another's lock file. Every change of a
// room file (a read-modify-write: a post, a leave line, Exit's rewrite, a join, a count down;
// and a save: the reset) takes the lock of that file first, then its hold, and lets go of both
// when done; a load goes without it. The leave's reset takes the chat log file's lock and then
// the chat file's, in the order of their holds, and no rule takes them the other way round.
//
// The lock file of NAME is "NAME.lock" in the same folder. It holds who has it, one item a line:
// the host name, the process id, the boot id of that host and the process's start time, then a
// token of that take, which tells a holder its own lock file when it lets go of it. While
// it is held it is written again every kRefresh, so that its modification time, set by the
// server's clock, tells that the holder is alive. A lock file whose holder is gone is broken:
//  - on the same host (same host name and boot id): when the process has ended, or its id now
//    names another process (another start time);
//  - from another host (or the same one after a restart): when it was not written for kLease by
//    the server's clock, which is read off a file just written beside it rather than taken from
//    this machine's clock.
// Breaking renames the lock file to a name of this process's own and then removes it, so that of
// two copies breaking one lock at once only one succeeds, and neither removes a lock just taken
// by a third.
//
// A folder in which no file can be made (no write access, a read-only share) gets no lock file:
// the hold is then all there is, as it was before. Copies on Windows never look at the lock file.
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
  // How often a held lock file is written again, and how long one that is not written is taken
  // as alive, by the server's clock.
  static constexpr std::chrono::milliseconds kRefresh{500};
  static constexpr std::chrono::seconds kLease{10};

  // The lock file of the room file at path: path + ".lock".
  static std::string path_for(const std::string& path);

  // Takes the lock of the room file at path: makes its lock file, waiting out another copy's
  // lock as a hold is waited for (file_hold.h; at least as long as for a file of wait_size
  // bytes, or of the room file's size), and breaking a lock whose holder is gone. Answers an
  // empty lock (held() false) where the folder takes no file. Answers nothing when another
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

  // Whether a lock file was made.
  bool held() const { return held_ != nullptr; }

  // Removes the lock file and stops writing it. Safe to call twice.
  void release() noexcept;

  // Who this process is, as the lines of its lock files begin: host name, process id, boot id,
  // start time, each followed by LF.
  static std::string owner_text();

  // Whether the lock file at lock_path, as it is now, has a holder that is gone (see above).
  // A lock file that cannot be read is not taken as stale.
  static bool stale(const std::string& lock_path);

 private:
  struct Held;
  explicit ShareLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

}  // namespace velodi
