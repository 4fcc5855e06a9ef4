#include "line_file.h"

#include <unistd.h>

#include <new>

#include "errors.h"

namespace velodi {

namespace {

FileHold hold_for_load(const std::string& path, FileKind kind) {
  Refusal why{};
  auto hold = FileHold::take(path, HoldMode::read, &why, kind);
  if (!hold) throw EFOpenError(path);
  return std::move(*hold);
}

// Reads the held file whole into *bytes. A file over the size limit, or one whose memory
// cannot be had, raises EFOpenError; a short read is told by the answer.
ReadEnd read_held(const FileHold& hold, const std::string& path, std::string* bytes) {
  ReadEnd end = ReadEnd::too_large;
  try {
    end = hold.read_all(bytes);
  } catch (const std::bad_alloc&) {
    throw EFOpenError(path);
  }
  if (end == ReadEnd::too_large) throw EFOpenError(path);
  return end;
}

// The lines of bytes; memory that cannot be had for them fails as the load of path.
LineList lines_of(std::string&& bytes, const std::string& path) {
  try {
    return LineList::from_bytes(std::move(bytes));
  } catch (const std::bad_alloc&) {
    throw EFOpenError(path);
  }
}

}  // namespace

LineList load(const std::string& path, FileKind kind) {
  const FileHold hold = hold_for_load(path, kind);
  std::string bytes;
  read_held(hold, path, &bytes);  // a short read keeps what was read
  return lines_of(std::move(bytes), path);
}

std::optional<LineList> load_if_changed(const std::string& path, FileStamp* last, FileKind kind) {
  const FileHold hold = hold_for_load(path, kind);
  const FileStamp now = hold.stamp();
  if (now == *last) return std::nullopt;
  std::string bytes;
  read_held(hold, path, &bytes);
  LineList lines = lines_of(std::move(bytes), path);
  // Only a file that was read counts as seen: one refused stays refused at the next look.
  *last = now;
  return lines;
}

void save(const LineList& list, const std::string& path, FileKind kind) {
  Refusal why{};
  auto hold = FileHold::take(path, HoldMode::create, &why, kind);
  if (!hold) throw EFCreateError(path);
  // The old bytes are what a failed save puts back, so they must be had whole.
  std::string old;
  ReadEnd end = ReadEnd::too_large;
  try {
    end = hold->read_all(&old);
  } catch (const std::bad_alloc&) {
    throw EFCreateError(path);
  }
  if (end != ReadEnd::whole) throw EFCreateError(path);
  hold->replace({list.text()}, old);
}

bool probe(const std::string& path, FileKind kind) {
  Refusal why{};
  return FileHold::take(path, HoldMode::read, &why, kind).has_value();
}

bool delete_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

LineList modify(const std::string& path, const std::function<FileContent(const LineList&)>& change,
                FileKind kind, const std::function<void()>& while_held) {
  Refusal why{};
  auto hold = FileHold::take(path, HoldMode::read_write, &why, kind);
  if (!hold) {
    if (why != Refusal::not_writable && why != Refusal::held_by_reader) throw EFOpenError(path);
    // The file can be read but not written now: as a separate load and save would, the load
    // goes through and change sees the lines (it may raise its own error first), then the save
    // is refused.
    change(load(path, kind));
    throw EFCreateError(path);
  }
  std::string old;
  // Written back from a part, the new content would leave the unread rest behind it or cut it
  // off: a read that stopped short writes nothing.
  if (read_held(*hold, path, &old) != ReadEnd::whole) throw EFOpenError(path);
  LineList loaded = lines_of(std::move(old), path);
  // from_bytes took the bytes over only if they were the file form already.
  const std::string_view previous = old.empty() ? std::string_view(loaded.text()) : std::string_view(old);
  hold->replace(change(loaded), previous);
  if (while_held) while_held();
  return loaded;
}

}  // namespace velodi
