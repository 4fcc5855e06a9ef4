// Small files read whole in one call: the owner lines of a share's lock, the record of the room
// a copy is counted in, and what the kernel tells of this machine and its processes.
#pragma once

#include <optional>
#include <string>

namespace velodi {

// Up to 4 KiB of the regular file at path, not following a link, read past what a FUSE client
// has cached; nothing when it cannot be read. Never raises.
std::optional<std::string> read_small(const std::string& path);

// text up to its first line feed.
std::string first_line(std::string text);

// This boot of this machine, as the kernel names it; "?" when unknown.
std::string boot_id();

}  // namespace velodi
