#include "line_file.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "errors.h"
#include "journal_file.h"
#include "save_journal.h"
#include "share_kind.h"
#include "share_lock.h"

namespace velodi {

namespace {

// Whether a refusal was another copy's hold, kept past the wait.
Obstacle obstacle_of(Refusal why) {
  return why == Refusal::held_by_reader || why == Refusal::held_by_writer ? Obstacle::held : Obstacle::other;
}

// The lock that keeps copies on other machines out of a room file while it is changed; an
// empty one for the program's own files. Nothing when another copy kept it past the wait.
std::optional<ShareLock> room_lock(const std::string& path, FileKind kind, off_t wait_size = 0) {
  Refusal why{};
  if (kind != FileKind::room) return ShareLock::none();
  return ShareLock::take(path, &why, wait_size);
}

// Whether a load or a probe of the room file at path takes its lock too, as a change does: on
// GNOME's share client, where an open for reading while a save of this machine writes the file
// breaks that save (gvfs-fuse keeps one stream for each file, whoever opens it), and the file is
// left cut. (An open elsewhere, such as another machine's load, can still meet a gvfs copy's
// save: that save looks at itself in place, see FileHold::replace.)
bool loads_take_lock(const std::string& path, FileKind kind) {
  return kind == FileKind::room && fuse_client_of(path) == "gvfsd-fuse";
}

// The lock a load or a probe of path takes: an empty one but where loads_take_lock says;
// nothing when another copy kept it past the wait.
std::optional<ShareLock> lock_for_load(const std::string& path, FileKind kind) {
  if (!loads_take_lock(path, kind)) return ShareLock::none();
  Refusal why{};
  return ShareLock::take(path, &why);
}

// Settles a journal beside the held file before it is read (FileHold::settle_journal). A
// journal that cannot be settled fails the save or change as the file that cannot be written.
void settle_journal(const FileHold& hold, const std::string& path) {
  try {
    hold.settle_journal();
  } catch (const EWriteError&) {
    throw;
  } catch (const FileError&) {
    throw EFOpenError(path);
  } catch (const std::bad_alloc&) {
    throw EFOpenError(path);
  }
}

FileHold hold_for_load(const std::string& path, FileKind kind) {
  Refusal why{};
  auto hold = FileHold::take(path, HoldMode::read, &why, kind);
  if (!hold) throw EFOpenError(path, obstacle_of(why));
  return std::move(*hold);
}

// Reads the held file whole into *bytes, with the room asked for around it, *scan looking at
// each part as it comes in. A file over the size limit, or one whose memory cannot be had,
// raises EFOpenError; a short read is told by the answer.
ReadEnd read_held(const FileHold& hold, const std::string& path, std::string* bytes, FormScan* scan,
                  ReadRoom room = {}) {
  ReadEnd end = ReadEnd::too_large;
  try {
    end = hold.read_all(bytes, [scan](std::string_view read) { scan->advance(read); }, room);
  } catch (const std::bad_alloc&) {
    throw EFOpenError(path);
  }
  if (end == ReadEnd::too_large) throw EFOpenError(path, Obstacle::too_large);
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

// Settles a journal left beside the room file at path by a save cut short (FileHold::
// settle_journal), under the file's lock and an exclusive hold, before a load reads the file.
// Without a journal it costs one look at the folder. A journal that cannot be settled now (the
// file held by another copy, the disk full) is left for the next look: the load goes on. A file
// missing beside the journal of a save that replaced it whole is made again from it
// (settle_missing_file).
void settle_before_load(const std::string& path, FileKind kind) {
  if (kind != FileKind::room || !journal_there(journal_path(path))) return;
  const auto lock = room_lock(path, kind);
  if (!lock || settle_missing_file(path)) return;
  Refusal why{};
  const auto hold = FileHold::take(path, HoldMode::read_write, &why, kind);
  if (!hold) return;
  try {
    hold->settle_journal();
  } catch (const FileError&) {
    // Left for the next look.
  } catch (const std::bad_alloc&) {
  }
}

// A load without the lock of loads_take_lock: for a caller that holds it already.
LineList load_unlocked(const std::string& path, FileKind kind) {
  const FileHold hold = hold_for_load(path, kind);
  std::string bytes;
  FormScan scan;
  read_held(hold, path, &bytes, &scan);  // a short read keeps what was read
  return lines_of(std::move(bytes), scan, path);
}

}  // namespace

LineList load(const std::string& path, FileKind kind) {
  settle_before_load(path, kind);
  const auto lock = lock_for_load(path, kind);
  if (!lock) throw EFOpenError(path, Obstacle::held);
  return load_unlocked(path, kind);
}

LineList load_afresh(const std::string& path, FileKind kind) {
  settle_before_load(path, kind);
  const auto lock = room_lock(path, kind);
  if (!lock) throw EFOpenError(path, Obstacle::held);
  const FileHold hold = hold_for_load(path, kind);
  hold.forget_cached();
  std::string bytes;
  FormScan scan;
  read_held(hold, path, &bytes, &scan);  // a short read keeps what was read
  return lines_of(std::move(bytes), scan, path);
}

namespace {

// At most this many lines on top of the shown ones are looked for.
constexpr std::size_t kMostLinesOnTop = 10000;

// Room left around a file read whole, for lines to come on top and below: a post puts a line on
// top and an empty line at the end, so room for many thousands of posts on top and some below.
ReadRoom room_for(std::size_t size) { return {size / 8 + 4096, size / 32 + 1024}; }

// Reads the held file checking it against shown's text: when the file is some lines, then
// shown's text byte for byte from the start of a line, then maybe more lines, answers the lines
// made around shown's (LineList::around). Nothing when the file is anything else, cannot be
// read whole, or shown's buffer has no room for the new lines. Three steps: find where shown's
// text begins, compare the file with it from there, and read what follows it.
std::optional<LineList> read_around(const FileHold& hold, const LineList& shown) {
  const std::string_view old = shown.text();
  const std::size_t most_on_top = room_for(old.size()).before;  // as much as any room left
  std::string top;  // all bytes read until old is found; then those before it
  std::optional<std::size_t> at;  // where old begins in the file
  std::size_t compared = 0;       // how much of old, from its start, was found there in what was read
  std::size_t candidate = 0;      // the next line start to try, when known
  bool candidate_known = true;
  std::size_t tried = 0;

  // Tries the line starts of read, which holds every byte read so far (the first part, or
  // top), in order; answers false when old cannot be in the file. Only as much of old as read
  // holds is compared here.
  const auto find_old = [&](std::string_view read) {
    for (;;) {
      if (!candidate_known) {
        const std::size_t lf = read.find('\n', candidate);
        if (lf == std::string_view::npos) {
          candidate = read.size();  // the line goes on in the next part
          return read.size() <= most_on_top;
        }
        candidate = lf + 1;
        candidate_known = true;
      }
      if (candidate >= read.size()) return read.size() <= most_on_top;  // to be tried on the next part
      if (++tried > kMostLinesOnTop || candidate > most_on_top) return false;
      const std::size_t n = std::min(read.size() - candidate, old.size());
      if (std::memcmp(read.data() + candidate, old.data(), n) == 0) {
        at = candidate;
        compared = n;
        return true;
      }
      candidate_known = false;
    }
  };
  // Usually old begins within the first part: only the bytes before it are kept, and no more
  // is read to find it.
  bool first = true;
  hold.read_parts([&](std::string_view part) {
    if (first) {
      first = false;
      if (!find_old(part)) return false;
      top.assign(part.substr(0, at.value_or(part.size())));
      return !at;
    }
    top.append(part);
    if (!find_old(top)) return false;
    if (at) top.resize(*at);
    return !at;
  });
  // What the parts already read held of old was compared: the rest is read once, no more.
  if (!at || !hold.holds_at(*at + compared, old.substr(compared))) return std::nullopt;

  std::string below;  // the bytes after old
  const ReadEnd end = hold.read_parts(
      [&](std::string_view part) {
        below.append(part);
        return below.size() <= most_on_top;
      },
      *at + old.size());
  if (end != ReadEnd::whole) return std::nullopt;
  return LineList::around(shown, top, below);
}

}  // namespace

namespace {

// The whole lines at the start of bytes, as a list of their own; nothing when no line ends there.
std::optional<LineList> first_whole_lines(std::string_view bytes) {
  const std::size_t lf = bytes.rfind('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  return LineList::from_bytes(std::string(bytes.substr(0, lf + 1)));
}

// load_if_changed, of the file at path held by hold; first_lines as probe_and_load_if_changed
// has it.
std::optional<LineList> load_held_if_changed(const FileHold& hold, const std::string& path, FileStamp* last,
                                             LineList::Storage* spare, const LineList* shown,
                                             const std::function<void(LineList first)>& first_lines = {}) {
  const FileStamp now = hold.stamp();
  if (now == *last) return std::nullopt;
  if (shown != nullptr && !shown->empty() && shown->has_room_around()) {
    std::optional<LineList> lines;
    try {
      lines = read_around(hold, *shown);
    } catch (const std::bad_alloc&) {
      throw EFOpenError(path);
    }
    if (lines) {
      *last = now;
      return lines;
    }
  }
  std::string bytes = spare != nullptr ? std::move(spare->text) : std::string();
  std::vector<std::size_t> index = spare != nullptr ? std::move(spare->index) : std::vector<std::size_t>();
  FormScan scan;
  const ReadRoom room = room_for(static_cast<std::size_t>(std::max<off_t>(now.size, 0)));
  if (first_lines && now.size > static_cast<off_t>(FileHold::kReadPart)) {
    // The first part is read on its own, into the read's small buffer, before the storage for
    // the whole file is made: making it writes the room before the file's bytes and faults in
    // its pages, which on a large file takes longer than reading the first part. That part is
    // read once more by the whole read below, from the cache.
    hold.read_parts([&first_lines](std::string_view first) {
      std::optional<LineList> lines;
      try {
        lines = first_whole_lines(first);
      } catch (const std::bad_alloc&) {
        return false;  // the memory of a preview that cannot be had only costs the preview
      }
      if (lines) first_lines(std::move(*lines));
      return false;
    });
  }
  read_held(hold, path, &bytes, &scan, room);  // a short read keeps what was read, with the room after it
  const std::size_t read = bytes.size() - room.before - room.after;
  LineList lines;
  try {
    // Bytes in another form than the lines' own that it has no room for are read again, so
    // that the bytes and their form are never held at once.
    const auto read_again = [&hold](const std::function<bool(std::string_view)>& each_part) {
      return hold.read_parts(each_part) == ReadEnd::whole;
    };
    lines = LineList::from_read(std::move(bytes), room.before, read, std::move(index), scan, read_again);
  } catch (const std::bad_alloc&) {
    throw EFOpenError(path);
  }
  if (spare != nullptr) {
    spare->text = std::move(bytes);  // empty when the lines took it over
    spare->index = std::move(index);
  }
  // Only a file that was read counts as seen: one refused stays refused at the next look.
  *last = now;
  return lines;
}

}  // namespace

std::optional<LineList> load_if_changed(const std::string& path, FileStamp* last, FileKind kind,
                                        LineList::Storage* spare, const LineList* shown) {
  settle_before_load(path, kind);
  const auto lock = lock_for_load(path, kind);
  if (!lock) throw EFOpenError(path, Obstacle::held);
  const FileHold hold = hold_for_load(path, kind);
  return load_held_if_changed(hold, path, last, spare, shown);
}

std::optional<LineList> probe_and_load_if_changed(const std::string& path, bool* found, FileStamp* last,
                                                  FileKind kind, LineList::Storage* spare, const LineList* shown,
                                                  const std::function<void(LineList first)>& first_lines) {
  *found = false;
  settle_before_load(path, kind);
  const auto lock = lock_for_load(path, kind);
  if (!lock) return std::nullopt;
  Refusal why{};
  const auto hold = FileHold::take(path, HoldMode::read, &why, kind);
  if (!hold) return std::nullopt;
  *found = true;
  return load_held_if_changed(*hold, path, last, spare, shown, first_lines);
}

void save(const LineList& list, const std::string& path, FileKind kind) {
  Refusal why{};
  const auto lock = room_lock(path, kind);
  if (!lock) throw EFCreateError(path, Obstacle::held);
  auto hold = FileHold::take(path, HoldMode::create, &why, kind);
  if (!hold) throw EFCreateError(path, obstacle_of(why));
  // As in modify: a lock taken from under this one writes nothing.
  if (!lock->still_ours()) throw EFCreateError(path, Obstacle::held);
  settle_journal(*hold, path);
  // A small content over a larger file (a count, the banner of a reset) is written in one call
  // and the file cut after it: a failure can only have to put back the bytes that call covers,
  // so only those are read, and a reset needs no read of a large chat file.
  const off_t size = hold->stamp().size;
  // A share that writes files only afresh needs the whole old content to write back.
  if (list.text().size() <= FileHold::kOneCall && size > static_cast<off_t>(list.text().size()) &&
      !hold->writes_afresh()) {
    std::string head;
    if (!hold->read_head(list.text().size(), &head)) throw EFCreateError(path);
    hold->replace_head(list.text(), head);
    return;
  }
  // The old bytes are what a failed save puts back, so they must be had whole.
  std::string old;
  ReadEnd end = ReadEnd::too_large;
  try {
    end = hold->read_all(&old);
  } catch (const std::bad_alloc&) {
    throw EFCreateError(path);
  }
  if (end != ReadEnd::whole) throw EFCreateError(path, end == ReadEnd::too_large ? Obstacle::too_large : Obstacle::other);
  hold->replace({list.text()}, old);
}

bool probe(const std::string& path, FileKind kind) {
  const auto lock = lock_for_load(path, kind);
  Refusal why{};
  return lock && FileHold::take(path, HoldMode::read, &why, kind).has_value();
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

namespace {

// The pause before a read that was not whole is tried once more: what another machine's save
// leaves for a moment (a file missing, empty or cut) is whole again by then.
constexpr auto kSecondRead = std::chrono::milliseconds(100);

}  // namespace

LineList modify(const std::string& path, const std::function<FileContent(const LineList&)>& change,
                FileKind kind, const std::function<void()>& while_held, LineList* seen, off_t wait_size) {
  // Another copy changing the file, on any machine: as a writer's hold in the way.
  const auto lock = room_lock(path, kind, wait_size);
  if (!lock) throw EFOpenError(path, Obstacle::held);
  LineList loaded;
  const HandOver hand_over(&loaded, seen);
  // Written back from a part, the new content would leave the unread rest behind it or cut it
  // off; written over an empty read of a file that held bytes a moment before (another
  // machine's client replacing it, or recreating it empty), it would wipe them. Such a read is
  // made once more after a pause; a second one writes nothing.
  off_t had = 0;  // the most bytes the file was seen to hold just before a read
  std::optional<FileHold> hold;
  std::string old;
  FormScan scan;
  for (int read = 1;; ++read) {
    had = std::max(had, size_on_share(path, kind));
    if (kind == FileKind::room) settle_missing_file(path);
    Refusal why{};
    hold = FileHold::take(path, HoldMode::read_write, &why, kind, wait_size);
    if (!hold) {
      if (why != Refusal::not_writable && why != Refusal::held_by_reader) throw EFOpenError(path, obstacle_of(why));
      // The file can be read but not written now: as a separate load and save would, the load
      // goes through and change sees the lines (it may raise its own error first), then the save
      // is refused.
      loaded = load_unlocked(path, kind);
      change(loaded);
      throw EFCreateError(path, obstacle_of(why));
    }
    // The bytes are read from the share itself: a page another copy's load read while the last
    // change was being written may still hold the old bytes.
    hold->forget_cached();
    settle_journal(*hold, path);
    scan = FormScan();
    const bool whole = read_held(*hold, path, &old, &scan) == ReadEnd::whole && !(old.empty() && had > 0);
    if (whole) break;
    if (read == 2) throw EFOpenError(path);
    hold->release();
    std::this_thread::sleep_for(kSecondRead);
  }
  loaded = lines_of(std::move(old), scan, path);
  // from_bytes took the bytes over only if they were the file form already (up to any NUL).
  const std::string_view previous = old.empty() ? loaded.bytes() : std::string_view(old);
  const FileContent content = change(loaded);
  // A lock taken from under this one (broken for stale while its owner was slow) lets another
  // copy change the file now: nothing is written over what that copy may be writing.
  if (!lock->still_ours()) throw EFOpenError(path, Obstacle::held);
  hold->replace(content, previous);
  if (while_held) while_held();
  if (seen != nullptr) return LineList();
  return loaded;
}

}  // namespace velodi
