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
// without access is refused at once.
//
// States: a FileHold is either held (it owns an open, locked descriptor) or empty (moved from).
// Destroying or moving from a held one releases it; releasing an empty one does nothing.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velodi {

// How a file is opened and held.
enum class HoldMode {
  read,        // existing file, read only, shared hold (a load or a probe)
  create,      // created if missing, read and write, exclusive hold (a save)
  read_write,  // existing file, read and write, exclusive hold (a read-modify-write)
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
  // Opens path in the given mode and takes its hold, waiting out momentary contention. On
  // failure returns nothing and tells why in *why.
  static std::optional<FileHold> take(const std::string& path, HoldMode mode, Refusal* why);

  FileHold(FileHold&& other) noexcept;
  FileHold& operator=(FileHold&& other) noexcept;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold();

  // Identity, size and times of the held file.
  FileStamp stamp() const;

  // All bytes of the file from its start. A read error ends the reading: what was read is kept.
  // The bytes go into buffer's storage (its content is dropped): a caller that reads the same
  // large file again and again hands back the storage of an earlier read, so that no fresh
  // memory has to be faulted in. Fresh storage leaves room for the file to grow a little.
  std::string read_all(std::string buffer = {}) const;

  // Replaces the whole content with the pieces of new_content, in place (the file keeps its
  // inode, owner and permissions). old_bytes must be the current content: if the new content
  // cannot be written whole, the old bytes are put back and EWriteError is raised. Needs an
  // exclusive hold. The pieces may share storage with old_bytes; neither is changed.
  void replace(const FileContent& new_content, std::string_view old_bytes) const;

  // Closes the descriptor, which drops the hold. Safe to call twice.
  void release() noexcept;

 private:
  explicit FileHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The file-size limit signal would end the program in the middle of a save; a program using
// the room files ignores it so that the save sees EFBIG and keeps the file as it was.
void ignore_file_size_signal();

}  // namespace velodi
