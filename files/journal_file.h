// The journal file of a save (save_journal.h) on the disk or the share: written and flushed
// before the save's first write over old bytes, read by the copy that finds it, removed once
// the save is whole or undone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "save_journal.h"

namespace velodi {

// Writes the journal of a save at journal: old_kept (the first facts.kept bytes of the file held
// through file_fd), then its trailer, and flushes it and the folder's entry of it to the disk
// or the share's server. Where the file system can share blocks between files (btrfs, XFS) and
// the journal keeps the whole file, the old bytes are a clone of the file's own blocks, which
// takes no space for them. A journal left there before is replaced; the journal is never
// followed through a symbolic link. Raises EWriteError (saying whether the disk or the quota is
// full) when it cannot be written whole and flushed; no journal is left then.
void write_journal(const std::string& journal, int file_fd, const JournalFacts& facts, std::string_view old_kept);

// The bytes of the journal at journal, read whole; nothing when there is none (or it cannot be
// read, or it is over the largest file that is read). Never raises but std::bad_alloc.
std::optional<std::string> read_journal(const std::string& journal);

// Whether anything is at journal. Never raises.
bool journal_there(const std::string& journal);

// Removes the journal at journal; answers whether none is left. Never raises.
bool drop_journal(const std::string& journal);

}  // namespace velodi
