// A held file: one open descriptor of one file with a whole-file lock on it.
//
// Copies of the program on several machines share the room files, and they coordinate only
// through these holds: a load or a probe holds the file shared, a save holds it exclusively.
// So while a save runs, loads and probes are refused; while a load or probe runs, a save is
// refused; loads and probes do not disturb each other.
//
// The locks are open-file-description locks (F_OFD_SETLK). Classic POSIX record locks belong
// to the process: they do not conflict between two opens in one process, and closing any other
// descriptor of the same file drops them all. OFD locks belong to the one open file description
// that this object owns, so they hold between processes and between two holds in one process,
// and they go away exactly when this object closes its descriptor.
//
// Another copy's hold usually lasts a few milliseconds, so a hold that is in the way is waited
// for in short sleeps before the attempt is refused: one second, plus as long as reading or
// writing the whole file takes at the slowest share we support (5 MB/s), at most 30 seconds in
// all. So a large file on a slow share is waited out, while on a small file a hold that lasts
// seconds is still refused after about one. A missing file, an unreachable folder or a file
// without access is refused at once, except that a room file missing for a read-modify-write is
// waited for as a hold in the way is: another machine's client may be replacing it (removing
// it and renaming the new content into place) at that moment.
//
// GNOME's share client (gvfs-fuse) refuses to open an existing file for reading and writing at
// once (EOPNOTSUPP): it writes a file only afresh, from a truncating open. There a read_write
// or create hold is taken through a write-only open for appending, which truncates nothing and
// is never written through, and the file is read through a second, read-only open; a save then
// opens the file once more with truncation and writes the whole new content (see replace). The
// lock keeps out copies on this machine only, as every lock on a FUSE mount does.
//
// The size a read goes by is asked of the file system afresh (statx with AT_STATX_FORCE_SYNC),
// not taken from what the client has cached: a FUSE client that caches an old size (smbnetfs)
// would otherwise cut a file that another machine made longer, and reads stop at that size
// however long one goes on.
//
// States: a FileHold is either held (it owns an open, locked descriptor) or empty (moved from).
// Destroying or moving from a held one releases it; releasing an empty one does nothing.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velodi {

// How a file is opened and held.
enum class HoldMode {
  read,        // existing file, read only, shared hold (a load or a probe)
  create,      // created if missing, read and write, exclusive hold (a save)
  read_write,  // existing file, read and write, exclusive hold (a read-modify-write)
};

// Which rules a file is opened under. The room files lie in a folder that everyone in the room
// can write, so anyone could put a symbolic link there in place of one of them and have every
// copy write through it into a file of the link's choosing; a room file whose last path
// component is a symbolic link is therefore refused (folders on the way may still be links:
// mount points often are), and it can never become the process's controlling terminal. The
// program's own files beside it (set.dat, ch.dat) keep the ordinary rules.
enum class FileKind {
  own,   // the program's own files: links followed
  room,  // the chat file and the chat log file: a link as last component is refused
};

// The largest file that is read: a larger one (a sparse file of a terabyte in the shared
// folder, say) is refused before anything is allocated for it.
inline constexpr off_t kLargestFile = off_t{1} << 30;

// How a whole-file read ended.
enum class ReadEnd {
  whole,      // every byte of the size the held file has
  short_end,  // stopped before the size (an I/O error, or the size changed under the hold)
  too_large,  // larger than kLargestFile: nothing was read or allocated
};

// Room left in a read's storage before and after the file's bytes.
struct ReadRoom {
  std::size_t before = 0;
  std::size_t after = 0;
};

// Why a hold could not be had.
enum class Refusal {
  unavailable,     // missing, not a regular file, no access, unreachable: at once
  not_writable,    // exists and can be read, but cannot be opened for writing
  held_by_reader,  // another load or probe kept it past the wait
  held_by_writer,  // another save kept it past the wait
};

// New content of a file as pieces written one after the other, so that a large unchanged part
// (the transcript under a new line) is written as it is, without being copied first.
using FileContent = std::vector<std::string_view>;

// Identity and version of a file as last seen: same file, same size, same times.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& other) const;
};

class FileHold {
 public:
  // Opens path in the given mode, under the rules of kind, and takes its hold, waiting out
  // momentary contention. On failure returns nothing and tells why in *why. A hold in the way is
  // waited for at least as long as for a file of wait_size bytes (another file that the holder
  // works on meanwhile, say).
  static std::optional<FileHold> take(const std::string& path, HoldMode mode, Refusal* why,
                                      FileKind kind = FileKind::own, off_t wait_size = 0);

  FileHold(FileHold&& other) noexcept;
  FileHold& operator=(FileHold&& other) noexcept;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold();

  // Identity, size and times of the held file.
  FileStamp stamp() const;

  // On a FUSE mount, drops what this machine's client has cached of the file (its attributes,
  // by setting its modification time, and its bytes), and makes the reads through this hold
  // pass the cache by (O_DIRECT), so that they ask the share's server afresh. Elsewhere it does
  // nothing.
  void forget_cached() const;

  // Reads the file from its start into *bytes, as many bytes as the held file's size says
  // (taken from the file, not from what the reads return). A read error or an early end stops
  // the reading; *bytes then holds what was read and the answer is short_end. A file larger
  // than kLargestFile is not read at all (too_large, *bytes empty). Raises std::bad_alloc when
  // the memory for the size cannot be had. The bytes go into the storage *bytes already has:
  // a caller that reads the same large file again and again hands back the storage of an
  // earlier read, so that no fresh memory has to be faulted in. Fresh storage leaves room for
  // the file to grow a little. The file is read in parts of kReadPart bytes; each_part, if
  // given, is called after each part with all the bytes read so far, so that the caller can
  // look at a part while it is still in the processor's cache.
  // With room, *bytes holds room.before bytes of no meaning, then the file's bytes, then
  // room.after bytes of no meaning (room for lines to be put around the file's, see
  // LineList::around).
  ReadEnd read_all(std::string* bytes, const std::function<void(std::string_view read)>& each_part = {},
                   ReadRoom room = {}) const;

  // Reads the file from byte from on in parts of kReadPart bytes into a buffer of this
  // thread's own, handing each part to each_part, until the size the held file has is read or
  // each_part answers false. Answers whole only when every byte was read and handed over and
  // the file did not grow meanwhile (a from past the end hands over nothing and is short).
  ReadEnd read_parts(const std::function<bool(std::string_view part)>& each_part, std::size_t from = 0) const;

  // Whether the file's bytes from byte at on begin with exactly expected: false at the first
  // byte that differs, at an end of the file before expected's, and at a read error. Reading
  // costs memory bandwidth twice over (the file's bytes and expected's), so a long expected is
  // compared in two halves at once, the second on file_side_thread() when it is free. Raises
  // std::bad_alloc when the read buffer cannot be had.
  bool holds_at(std::size_t at, std::string_view expected) const;

  // From this many expected bytes on, holds_at compares in two halves at once.
  static constexpr std::size_t kSplitCompare = 1024 * 1024;

  // The most a single read call asks for: small enough to stay in the processor's cache,
  // large enough that the calls cost nothing next to the copying.
  static constexpr std::size_t kReadPart = 256 * 1024;

  // Replaces the whole content with the pieces of new_content, in place (the file keeps its
  // inode, owner and permissions, and no other file is made). old_bytes must be the whole
  // current content. Needs an exclusive hold. The pieces may share storage with old_bytes;
  // neither is changed.
  //
  // If the save is cut short between two of its calls (the process killed, the machine or the
  // share gone), the file still holds every line it held before, in order, and no NUL byte; it
  // may hold a repeated piece of old text besides. A single call cut in its middle can break
  // old lines only within the bytes that call writes (in the backward writes, at most
  // sys_io::move_chunk of them unless one line is longer). How, by the shape of the content:
  //  - old_bytes as its first piece (bytes added at the end): the rest is only appended;
  //  - old_bytes as a later piece (a line put on top), or any larger content: the file is first
  //    grown with the new content's own last bytes, then the new content is written from the
  //    end backwards in calls that each end where an old line starts, so that below the part
  //    written the old lines stand as they were, and above it every old line from there on
  //    stands where the new content puts it; the first call writes the new top;
  //  - anything else up to kOneCall bytes (a count, the settings, a reset): one write call,
  //    then the file is cut to the new length;
  //  - a larger content shorter than the old one: written from the start, then cut (a cut
  //    save leaves the new content's start followed by the old content's end).
  // The space the file grows by is reserved before any old byte is overwritten, so a full disk
  // fails first; on a file system that copies on write (btrfs, bcachefs, ZFS, NILFS), where an
  // overwrite needs new space too, a save that moves old lines or writes more than kOneCall
  // bytes first checks that the free space covers all it writes, and fails before its first
  // write when it does not. Every failure raises EWriteError. On a failure to write, the old
  // bytes are put back and the file is cut back to its old length; when they cannot all be put
  // back (a second failure), the file is not cut: it keeps every old line, whole and in order,
  // with the part of the new content that was written (never a NUL byte that was not written).
  // Only when the write that failed had got through part of its bytes first and they could
  // not be put back are the old lines within those bytes broken, as with a call cut short.
  // A room file on a file system that does not overwrite in place (one that copies on write or
  // logs, any network share, one not known) keeps a journal besides (save_journal.h): before
  // its first write over old bytes the save writes and flushes the old bytes to the journal
  // (failing with EWriteError, the file untouched, when that cannot be done), flushes the file
  // when it is written, and then removes the journal. A failed save undoes itself from the
  // journal where writing the old bytes back fails too; what it cannot undo, or a save cut off
  // with its process or its share, the next hold of the file undoes (settle_journal). So there
  // the file holds either the new content whole or the old content whole once the journal is
  // settled. On a file system that overwrites in place (ext4, XFS, tmpfs) no journal is kept:
  // there the reservation above keeps space from running out in the middle.
  // A file written afresh is opened again with truncation and the whole new content written from
  // its start, in as few calls as the share takes, after the whole old content is in its
  // journal; the save is flushed and closed, and found in place, before the journal goes. The
  // truncating open failing raises EFCreateError (with the path as taken) and writes nothing; a
  // failed write or close is followed by the old bytes written back the same way, as far as the
  // share lets, and raises EWriteError. A save written whole that the share did not put in
  // place (another client of the server had the file open, as a load of another machine's copy
  // does) is made again, as a hold in the way is waited for; one still not in place then raises
  // EFCreateError, the journal left for the next hold to settle.
  void replace(const FileContent& new_content, std::string_view old_bytes) const;

  // Content up to this size that has no shape above is written in one call.
  static constexpr std::size_t kOneCall = 64 * 1024;

  // Reads the first count bytes of the file into *bytes, whatever the file's size (a file over
  // kLargestFile too). Answers false when fewer could be read (an I/O error, a file shorter).
  bool read_head(std::size_t count, std::string* bytes) const;

  // Replaces the whole content with new_content, of at most kOneCall bytes, over a file at
  // least that long whose first new_content.size() bytes are old_head: one write call, then the
  // file is cut to the new length, so no more of the old content is needed than what the write
  // covers. Needs an exclusive hold. A save cut before the cut leaves the new content on top of
  // the rest of the old. On a failed write or cut the old head is put back and EWriteError is
  // raised.
  void replace_head(std::string_view new_content, std::string_view old_head) const;

  // Settles a journal found beside a room file (see replace and save_journal.h): when the file
  // is in a state that the journal's save could have left in its middle, the old content is
  // written back and flushed; then the journal is removed, as is one of a save that got through
  // or one that another copy has saved over since. Nothing is done without a journal. Needs an
  // exclusive hold, taken before the file is read. Raises EWriteError when the old content
  // cannot be written back (the journal stays for the next copy), EFOpenError when the file
  // cannot be read whole.
  void settle_journal() const;

  // Closes the descriptors, which drops the hold. Safe to call twice.
  void release() noexcept;

  // Whether the file is written afresh (a share that refuses read-write opens, see above).
  bool writes_afresh() const { return read_fd_ >= 0; }

 private:
  FileHold(int fd, int read_fd, std::string path, FileKind kind)
      : fd_(fd), read_fd_(read_fd), path_(std::move(path)), kind_(kind), taken_(std::chrono::steady_clock::now()) {}
  // The descriptor the file is read through.
  int reader() const { return read_fd_ >= 0 ? read_fd_ : fd_; }
  // Whether a save of this file keeps a journal (see replace).
  bool journals() const;
  // The in-place save of replace, with its journal or without (a journal being undone).
  void write_in_place(const FileContent& new_content, std::string_view old_bytes, bool journaled) const;
  // Writes new_content over the whole file through a truncating open (a share that writes
  // files only afresh), with its journal or without.
  void write_afresh(const FileContent& new_content, std::string_view old_bytes, bool journaled) const;
  // Whether the file, as its share has it now, is content: its size, its first and its last
  // bytes, read through an open of its own. A client that replaces a file after close() has
  // returned can still drop the new content without telling (see write_afresh).
  bool landed(const FileContent& content) const;
  // After a failed save whose old bytes could not all be put back by writing them: the old
  // content cloned back from the journal where the file system shares blocks (which needs no
  // free space for the bytes), flushed. Answers whether the file holds it again.
  bool clone_back(std::string_view old) const;
  // The end of a journaled save that failed: put_back tells whether the old bytes are all back,
  // journal_whole whether the journal holds all of them. When they are back (or cloned back
  // from such a journal), they are flushed and the journal removed; else it stays.
  void after_failure(bool put_back, std::string_view old, bool journal_whole) const;

  int fd_ = -1;       // the locked descriptor
  int read_fd_ = -1;  // when written afresh: the read-only descriptor the file is read through
  std::string path_;  // the path as taken: a save opens it for the writes when written afresh,
                      // and its journal lies beside it
  FileKind kind_ = FileKind::own;
  std::chrono::steady_clock::time_point taken_{};  // when the hold was taken
  bool timed_ = false;  // a room file on a network share: its length is noted (note_hold_length)
};

// How long a hold in the way is waited for on a file of this size (see above): one second, plus
// as long as reading or writing the whole file takes at 5 MB/s, plus forty times the longest
// hold of a room file or of its lock file (share_lock.h, held for a whole change) on a network
// share this process had lately (recent_hold_length: on a share where each post takes a long
// time, ten copies posting at one moment wait that much for one another, four times over since
// they do not take their turns strictly in order), at most 30 seconds.
std::chrono::steady_clock::duration hold_wait(off_t size);

// Notes that a hold of a room file, or of its lock file, on a network share lasted length (each
// notes itself when it is let go). The longest noted lately (recent_hold_length) lengthens every
// wait for a hold.
void note_hold_length(std::chrono::steady_clock::duration length);

// The longest hold noted lately: a longer one counts at once; each shorter one takes an eighth
// of the difference off, so that after a few dozen short holds a long one no longer counts.
// Zero before any.
std::chrono::steady_clock::duration recent_hold_length();

// The pause before the next look at a hold or a lock file in the way, after a pause of previous
// (zero before the first) and a wait of waited so far: doubling from 1 ms, up to 20 ms; on a
// network share (on_share) from 20 ms up to a quarter of the longest hold lately
// (recent_hold_length), at most 250 ms, that much shorter the more holds' lengths the copy has
// waited already (never under 20 ms), and spread at random by a quarter either way. Each look there is a request its
// server answers: ten copies looking every 20 ms keep a slow server too busy to let the holder
// finish. The copy that has waited longest looks most often, so copies take their turns nearly
// in the order they came; the spread keeps waiters from looking in step.
std::chrono::steady_clock::duration next_pause(std::chrono::steady_clock::duration previous, bool on_share,
                                               std::chrono::steady_clock::duration waited);

// The size of the file at path as its file system has it now, asked afresh (a network client
// asks its server, see above), under the rules of kind; 0 when it is missing or cannot be
// asked. Never raises.
off_t size_on_share(const std::string& path, FileKind kind);

// The stamp of the file at path (identity, size and times) as its file system has it now, asked
// afresh as FileHold::stamp is, without opening it; under the rules of kind, so that a link put
// in a room file's place differs. Nothing when it cannot be asked or is no regular file. Never
// raises.
std::optional<FileStamp> stamp_on_share(const std::string& path, FileKind kind);

// The file-size limit signal would end the program in the middle of a save; a program using
// the room files ignores it so that the save sees EFBIG and keeps the file as it was.
// Makes the room file at path again, with the old content its journal holds, when the file is
// missing and the journal is of a save that replaced it whole: a share that saves by removing a
// file and renaming the new content in (gvfs-fuse) can lose the file in the middle of such a
// save. Answers whether it did; anything else leaves both as they are. Never raises.
bool settle_missing_file(const std::string& path);

void ignore_file_size_signal();

}  // namespace velodi
