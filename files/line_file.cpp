#include "line_file.h"

#include <unistd.h>

#include <new>
#include <utility>

#include "errors.h"

namespace velodi {

namespace {

FileHold hold_for_load(const std::string& path, FileKind kind) {
  Refusal why{};
  auto hold = FileHold::take(path, HoldMode::read, &why, kind);
  if (!hold) throw EFOpenError(path);
  return std::move(*hold);
}

// Reads the held file whole into *bytes, *scan looking at each part as it comes in. A file over
// the size limit, or one whose memory cannot be had, raises EFOpenError; a short read is told
// by the answer.
ReadEnd read_held(const FileHold& hold, const std::string& path, std::string* bytes, FormScan* scan) {
  ReadEnd end = ReadEnd::too_large;
  try {
    end = hold.read_all(bytes, [scan](std::string_view read) { scan->advance(read); });
  } catch (const std::bad_alloc&) {
    throw EFOpenError(path);
  }
  if (end == ReadEnd::too_large) throw EFOpenError(path);
  return end;
}

// The lines of bytes, as far as scan has looked at them already; their index goes into the
// storage of index. Memory that cannot be had for them fails as the load of path.
LineList lines_of(std::string&& bytes, const FormScan& scan, const std::string& path,
                  std::vector<std::size_t>&& index = {}) {
  try {
    return LineList::from_bytes(std::move(bytes), std::move(index), scan);
  } catch (const std::bad_alloc&) {
    throw EFOpenError(path);
  }
}

}  // namespace

LineList load(const std::string& path, FileKind kind) {
  const FileHold hold = hold_for_load(path, kind);
  std::string bytes;
  FormScan scan;
  read_held(hold, path, &bytes, &scan);  // a short read keeps what was read
  return lines_of(std::move(bytes), scan, path);
}

std::optional<LineList> load_if_changed(const std::string& path, FileStamp* last, FileKind kind,
                                        LineList::Storage* spare) {
  const FileHold hold = hold_for_load(path, kind);
  const FileStamp now = hold.stamp();
  if (now == *last) return std::nullopt;
  std::string bytes = spare != nullptr ? std::move(spare->text) : std::string();
  std::vector<std::size_t> index = spare != nullptr ? std::move(spare->index) : std::vector<std::size_t>();
  FormScan scan;
  read_held(hold, path, &bytes, &scan);
  LineList lines = lines_of(std::move(bytes), scan, path, std::move(index));
  if (spare != nullptr) {
    spare->text = std::move(bytes);  // empty when the lines took it over
    spare->index = std::move(index);
  }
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

namespace {

// Moves the lines as loaded to where the caller asked for them, however the change ends.
class HandOver {
 public:
  HandOver(LineList* loaded, LineList* seen) : loaded_(loaded), seen_(seen) {}
  ~HandOver() {
    if (seen_ != nullptr) *seen_ = std::move(*loaded_);
  }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

 private:
  LineList* loaded_;
  LineList* seen_;
};

}  // namespace

LineList modify(const std::string& path, const std::function<FileContent(const LineList&)>& change,
                FileKind kind, const std::function<void()>& while_held, LineList* seen) {
  Refusal why{};
  auto hold = FileHold::take(path, HoldMode::read_write, &why, kind);
  LineList loaded;
  const HandOver hand_over(&loaded, seen);
  if (!hold) {
    if (why != Refusal::not_writable && why != Refusal::held_by_reader) throw EFOpenError(path);
    // The file can be read but not written now: as a separate load and save would, the load
    // goes through and change sees the lines (it may raise its own error first), then the save
    // is refused.
    loaded = load(path, kind);
    change(loaded);
    throw EFCreateError(path);
  }
  std::string old;
  // Written back from a part, the new content would leave the unread rest behind it or cut it
  // off: a read that stopped short writes nothing.
  FormScan scan;
  if (read_held(*hold, path, &old, &scan) != ReadEnd::whole) throw EFOpenError(path);
  loaded = lines_of(std::move(old), scan, path);
  // from_bytes took the bytes over only if they were the file form already.
  const std::string_view previous = old.empty() ? std::string_view(loaded.text()) : std::string_view(old);
  hold->replace(change(loaded), previous);
  if (while_held) while_held();
  if (seen != nullptr) return LineList();
  return loaded;
}

}  // namespace velodi
