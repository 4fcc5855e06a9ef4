// A save's journal: the old bytes that a save is about to write over or cut off, kept in a file
// beside the file saved until the save is whole, so that a save cut short in any way (a write
// failing, the disk filling, the process killed, the share dropped) can be undone: by the save
// itself when it can, else by the next copy that holds the file, before it reads or writes it.
//
// The file saved keeps its name, its place and its identity: nothing is renamed over it, so the
// holds and sharing modes of other copies stay on it, and a copy that knows nothing of journals
// (a Windows copy) never sees anything new but the journal beside the file.
//
// A journal is "NAME.journal" beside the file NAME: the old bytes from the file's start, then
// a trailer of text lines ("velodi2 journal 1", the sizes, checksums of the old bytes and of the
// new content by blocks, or the new content itself when it is small), then a last line that
// gives the trailer's length and checksum. A journal that does not end in such a line, or whose
// checksums do not match, was cut while it was written: its save had not begun to write.
//
// A journal found beside a file is applied only to a state its save could have left: every
// block of the file either the old bytes or the new content (a few blocks may be neither,
// those that a write in flight was cut in), the size between the two. Anything else means that
// another copy (one that knows nothing of the journal) has saved the file since, and the
// journal is discarded without being applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velodi {

// The journal of the file at path.
std::string journal_path(const std::string& path);

// The blocks the new content is checked by, aligned to the file's start.
inline constexpr std::size_t kJournalBlock = 4096;
// New content up to this size is kept whole in the journal and checked byte by byte.
inline constexpr std::size_t kJournalWholeNew = 64 * 1024;
// The most blocks of a file that may be neither old nor new, those a write in flight was cut
// in, in a state that its save could have left.
inline constexpr std::size_t kJournalMixedBlocks = 8;

// What a journal records of its save besides the old bytes.
struct JournalFacts {
  std::uint64_t old_size = 0;  // the file's size before the save
  std::uint64_t new_size = 0;  // and after it
  std::uint64_t kept = 0;      // how many old bytes from the start the journal holds: every
                               // byte the save writes over or cuts off lies among them
  bool afresh = false;         // the save truncates the file and writes it from its start
  std::string new_bytes;       // the new content, when it is at most kJournalWholeNew bytes
  std::vector<std::uint64_t> new_blocks;  // else the checksum of each kJournalBlock of it
};

// The facts of a save of new_content (its pieces one after the other) over a file of old_size
// bytes whose first kept bytes the journal holds.
JournalFacts journal_facts(const std::vector<std::string_view>& new_content, std::size_t old_size, std::size_t kept,
                           bool afresh);

// The bytes of a journal that follow its old bytes, old_kept.
std::string journal_trailer(const JournalFacts& facts, std::string_view old_kept);

// The facts of the journal whose bytes are journal, and in *old_kept the old bytes it holds
// (pointing into journal). Nothing when it is not a whole journal.
std::optional<JournalFacts> parse_journal(std::string_view journal, std::string_view* old_kept);

// What the file saved holds, next to its journal.
enum class JournalFinding {
  save_whole,  // the new content whole: the save got through
  old_whole,   // the old content whole: nothing to undo
  cut,         // a state that the save could have left in its middle: to be rolled back
  foreign,     // anything else: written since by a copy that knows nothing of the journal
};

// What file, the saved file's bytes now, is next to the journal of facts and old_kept.
JournalFinding judge_journal(const JournalFacts& facts, std::string_view old_kept, std::string_view file);

// The old content of a file whose journal holds old_kept, as pieces: old_kept, then the bytes
// of file that the save never wrote over (from kept to the old size). file must be at least the
// old size long when kept is shorter (judge_journal answers cut only then).
std::vector<std::string_view> old_content(const JournalFacts& facts, std::string_view old_kept, std::string_view file);

}  // namespace velodi
