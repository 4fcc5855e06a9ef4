// The record of a room this copy is counted in, kept in its settings folder beside set.dat
// (in_room.dat): the chat log file (its path and identity), the boot of this machine and the
// process that joined, and when. It is written at the join and removed once the copy (or its
// keeper) has counted itself out. A record found at a start whose boot is not this one means the
// machine went down with the copy counted and nothing left for it: that start takes its own
// place back instead of counting itself twice.
#pragma once

#include <string>

namespace velodi {

// Where the record of the copy whose settings file is set_path lies.
std::string room_record_path(const std::string& set_path);

// Records that this process is counted in the chat log file at log. A record that cannot be
// written is gone without a word: the copy is counted as before, only without the record.
void record_place(const std::string& record, const std::string& log);

// Whether record is a place in the chat log file at log (the same file) that a run of this copy
// left counted on an earlier boot of this machine. Never raises.
bool place_left_counted(const std::string& record, const std::string& log);

// Removes the record; when pid is given, only a record that process wrote. Never raises.
void forget_place(const std::string& record, long pid = 0);

}  // namespace velodi
