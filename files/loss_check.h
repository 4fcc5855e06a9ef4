// The check that the lines of one load of the chat file are still there at the next.
//
// Copies that keep to the holds and the lock file only ever put lines on top of the chat file
// (and an empty line at its end), so every line a load found is in the next load, below the new
// ones, until the room is reset. A copy that does not (a copy on Windows, on another machine
// where the lock file is not atomic, a client that writes late) can write the file over with
// what it read before, and anyone's lines vanish without an error. So each load is compared with
// the lines it follows:
//  - the earlier text, whole, at the start of a line of the new one: nothing is gone (a load
//    made around the earlier lines holds them by construction, and costs no search);
//  - otherwise the file is read again (read_again: a load that met another machine's save half
//    done can be cut short, or hold a piece twice), and each line of the earlier load that the
//    fresh read holds fewer times is gone;
//  - a reset is no loss: the new file holds none of the earlier lines and ends with the banner,
//    and the chat log file's count is 0, which is how the last copy out leaves the room. A
//    bottom that was damaged keeps the rest of the earlier lines, and a file written over with
//    the banner while the count says people are in is a loss, so neither passes for a reset.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "line_list.h"

namespace velodi {

// What a look found.
struct LossFinding {
  std::vector<std::string> gone;  // the lines found gone, in the earlier load's order
  bool wiped = false;             // none of the earlier lines is left, the banner at the bottom
  bool reset = false;             // wiped, and the count at 0: the room was reset; gone then
                                  // holds the lines it took
};

// Compares after, a load of the chat file, with before, the lines of the same file that it
// follows (the last load or the lines a post read). read_again, if given, reads the file afresh
// for a second look whenever after is anything but lines on top of before (the caller then shows
// that read rather than after); count, if given, reads the chat log file's count
// (nothing when it cannot be had). Empty lines and the room banner are no lines of the
// conversation and are never reported. Raises what read_again raises.
LossFinding look_for_losses(const LineList& before, const LineList& after,
                            const std::function<LineList()>& read_again = {},
                            const std::function<std::optional<std::int32_t>()>& count = {});

}  // namespace velodi
