// Errors raised by the room files.
//
// Every failure that a user may see is an exception whose what() is the exact message the
// program shows, in UTF-8. The classes are named after the kind of failure so that callers
// and tests can tell them apart; all of them derive from FileError, which is what the
// windows catch and show in the error box.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velodi {

// What kept a file from being opened or written, where a caller acts on it: the leave, for
// one, still counts the copy out when only the chat file is out of its reach.
enum class Obstacle {
  other,      // missing, no access, an I/O error, ...
  held,       // another copy held it past the wait
  too_large,  // larger than the largest file that is read
};

// Base of every error the room files raise; what() is the user-visible message.
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& message, Obstacle obstacle = Obstacle::other)
      : std::runtime_error(message), obstacle_(obstacle) {}
  Obstacle obstacle() const { return obstacle_; }

 private:
  Obstacle obstacle_;
};

// A file could not be opened for reading (missing, being saved by another copy, no access).
class EFOpenError : public FileError {
 public:
  // Message "ファイル <path> は開けません", path exactly as passed.
  explicit EFOpenError(std::string_view path, Obstacle obstacle = Obstacle::other);
};

// A file could not be created or taken for writing (read-only, held by another copy's load
// or probe, no access).
class EFCreateError : public FileError {
 public:
  // Message "ファイル <path> を作成できません", path exactly as passed.
  explicit EFCreateError(std::string_view path, Obstacle obstacle = Obstacle::other);
};

// A save could not write the whole new content; the file keeps its previous content.
class EWriteError : public FileError {
 public:
  // Message "ストリームへの書き込みエラー"; disk_full tells that the disk or the quota was full.
  explicit EWriteError(bool disk_full = false);
  bool disk_full() const { return disk_full_; }

 private:
  bool disk_full_;
};

// A line index outside the list.
class EStringListError : public FileError {
 public:
  // Message "リストのインデックスが範囲を超えています (<index>)".
  explicit EStringListError(long long index);
};

// A text that should hold an integer does not.
class EConvertError : public FileError {
 public:
  // Message "'<text>' は整数ではありません".
  explicit EConvertError(std::string_view text);
};

// A text holds a character that the room's encoding has no place for.
class EEncodingError : public FileError {
 public:
  // Message "この文字はチャットファイルの文字コードでは書けません: <character>", the
  // character in UTF-8.
  explicit EEncodingError(std::string_view character);
};

}  // namespace velodi
