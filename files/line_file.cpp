#include "line_file.h"

#include <unistd.h>

#include "errors.h"

namespace velodi {

namespace {

FileHold hold_for_load(const std::string& path) {
  Refusal why{};
  auto hold = FileHold::take(path, HoldMode::read, &why);
  if (!hold) throw EFOpenError(path);
  return std::move(*hold);
}

}  // namespace

LineList load(const std::string& path) { return LineList::from_bytes(hold_for_load(path).read_all()); }

std::optional<LineList> load_if_changed(const std::string& path, FileStamp* last) {
  const FileHold hold = hold_for_load(path);
  const FileStamp now = hold.stamp();
  if (now == *last) return std::nullopt;
  *last = now;
  return LineList::from_bytes(hold.read_all());
}

void save(const LineList& list, const std::string& path) {
  Refusal why{};
  auto hold = FileHold::take(path, HoldMode::create, &why);
  if (!hold) throw EFCreateError(path);
  hold->replace({list.text()}, hold->read_all());
}

bool probe(const std::string& path) {
  Refusal why{};
  return FileHold::take(path, HoldMode::read, &why).has_value();
}

bool delete_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

LineList modify(const std::string& path, const std::function<FileContent(const LineList&)>& change,
                const std::function<void()>& while_held) {
  Refusal why{};
  auto hold = FileHold::take(path, HoldMode::read_write, &why);
  if (!hold) {
    if (why != Refusal::not_writable && why != Refusal::held_by_reader) throw EFOpenError(path);
    // The file can be read but not written now: as a separate load and save would, the load
    // goes through and change sees the lines (it may raise its own error first), then the save
    // is refused.
    change(load(path));
    throw EFCreateError(path);
  }
  std::string old = hold->read_all();
  LineList loaded = LineList::from_bytes(std::move(old));
  // from_bytes took the bytes over only if they were the file form already.
  const std::string_view previous = old.empty() ? std::string_view(loaded.text()) : std::string_view(old);
  hold->replace(change(loaded), previous);
  if (while_held) while_held();
  return loaded;
}

}  // namespace velodi
