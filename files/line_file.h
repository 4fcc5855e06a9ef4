// Line files: loading, saving, probing and deleting whole files as line lists.
//
// Every file the program keeps passes through these calls. The byte form is the line list's
// file form (each item followed by CR LF, nothing converted). Loads and probes hold the file
// shared, saves hold it exclusively (see file_hold.h), so a load never sees a half-written file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "file_hold.h"
#include "line_list.h"

namespace velodi {

// Every call takes the kind of file (see file_hold.h): FileKind::room for the chat file and the
// chat log file, which refuses a symbolic link in their place. A save or a modify of a room file
// also takes its lock file first (share_lock.h), which keeps copies on other machines out where
// the file locks do not reach; another copy's lock kept past the wait fails them as a hold in the
// way does. Loads and probes go without it (a load that meets a change half done shows it for one
// refresh, and the check of lost lines looks again under the lock), except on GNOME's share
// client (gvfs-fuse), where an open for reading breaks a save of the same machine under way:
// there they take it too, and one kept past the wait fails them as a hold in the way does.

// Reads the existing file at path and splits it into lines. Raises EFOpenError (with path
// exactly as passed) when the file cannot be opened, is being saved by another copy, is larger
// than kLargestFile or needs more memory than can be had. A read that stops short (an I/O
// error part-way) raises nothing: the lines are those of the bytes read.
LineList load(const std::string& path, FileKind kind = FileKind::own);

// Like load, for a second look at a room file that seems to have lost lines: made under the
// file's lock (share_lock.h), so that no change by a copy of ours is half done on any machine,
// and read from the share itself, past what this machine's client has cached of it (see
// FileHold::forget_cached). Raises as load does, EFOpenError also when another copy kept the
// lock past the wait.
LineList load_afresh(const std::string& path, FileKind kind = FileKind::room);

// Like load, but when the file has the same stamp as *last it reads nothing and returns
// nothing. The hold is still taken and released, so waits and errors are those of a load.
// *last is set to the stamp of the file as held once it has been read. spare, if given, lends
// the storage of an earlier list to the read (see FileHold::read_all) and to the line index;
// what the new lines did not take over is left in it.
// shown, if given, is the list last shown of this file: when the file now holds lines on top
// of shown's text, byte for byte, and maybe lines below it, the lines come back made around
// shown's (LineList::around), so that the old text is compared rather than copied. Otherwise,
// or when that cannot be had, the file is read whole, with room around it for the next time.
std::optional<LineList> load_if_changed(const std::string& path, FileStamp* last, FileKind kind = FileKind::own,
                                        LineList::Storage* spare = nullptr, const LineList* shown = nullptr);

// A probe of the file at path and then its load_if_changed, made through one open and one hold:
// *found tells what the probe answers (whether the file can be held for reading now); when it
// can, the load goes on under that hold, as load_if_changed. Raises as load_if_changed does,
// and only when *found.
// first_lines, if given, gets the file's first whole lines (those within its first
// FileHold::kReadPart bytes, as a list of their own) the moment they are read, before the rest
// of a file that is read whole: the newest lines can be shown while the rest is read. It is not
// called when the file is as last seen, when it is read around shown, nor when that first part
// is all of the file. It must not raise.
std::optional<LineList> probe_and_load_if_changed(const std::string& path, bool* found, FileStamp* last,
                                                  FileKind kind = FileKind::own, LineList::Storage* spare = nullptr,
                                                  const LineList* shown = nullptr,
                                                  const std::function<void(LineList first)>& first_lines = {});

// Writes the file form of list to path, creating the file if needed. Raises EFCreateError when
// the file cannot be created or taken exclusively (read-only, held by another copy's load or
// probe) or its present content cannot be read whole, and EWriteError when the new content
// cannot be written whole; the file then keeps its previous content. A save cut short keeps
// the old lines (see FileHold::replace).
void save(const LineList& list, const std::string& path, FileKind kind = FileKind::own);

// Answers whether the existing file at path can be opened for reading now. Never raises.
bool probe(const std::string& path, FileKind kind = FileKind::own);

// Deletes the file; answers whether it was deleted. Callers ignore a failure.
bool delete_file(const std::string& path);

// A read-modify-write of one file under one exclusive hold, from the read to the end of the
// write, so that two copies changing the file at once never lose each other's change.
// change gets the file's lines and returns the new content; its pieces may point into the
// lines' text, which lives until the write is done. Returns the lines as loaded.
// Raises EFOpenError when the file is missing (a room file after the wait for a hold in the
// way, see file_hold.h), being saved by another copy, larger than kLargestFile or not read
// whole (an I/O error part-way, the size changed, or nothing read from a file that held bytes
// just before), and then writes nothing; a read not whole is first made once more after a short
// pause; EFCreateError when it cannot be written or another copy is loading or
// probing it (change has then seen the lines, as after a load), and EWriteError as save does;
// an exception from change aborts the write and leaves the file as it was. while_held, if
// given, runs after the write and before the hold ends (so that what it does follows the
// change before any other copy sees the file); an exception from it is raised with the change
// already written.
// seen, if given, gets the lines as loaded instead of the return value, also when the write
// fails or change raises after the read (a caller on another thread shows them afterwards).
// A hold of path in the way is waited for at least as long as for a file of wait_size bytes
// (see FileHold::take).
LineList modify(const std::string& path, const std::function<FileContent(const LineList&)>& change,
                FileKind kind = FileKind::own, const std::function<void()>& while_held = {},
                LineList* seen = nullptr, off_t wait_size = 0);

}  // namespace velodi
