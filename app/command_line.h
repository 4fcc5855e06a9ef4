// The program's own command-line options.
//
//   velodi2 [--room-encoding=cp932|utf-8]
//
// --room-encoding names what this copy writes into a room none of whose lines is above ASCII
// (a new room, or one reset to its banner); UTF-8 when it is not given. A room that has such a
// line is always written in that line's encoding. Qt's own options (-platform, -style, ...)
// are left to Qt; anything else is a usage error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room_text.h"

namespace velodi {

struct Options {
  TextEncoding room_encoding = TextEncoding::utf8;
};

// What a usage error prints on standard error before the program exits with kUsageExit.
inline constexpr std::string_view kUsageLine = "usage: velodi2 [--room-encoding=cp932|utf-8]";
inline constexpr int kUsageExit = 2;

// Takes the program's own options out of args (the arguments after the program's name) and
// leaves the others in it, in order, for Qt. Answers nothing when an option of ours is wrong:
// an unknown encoding, or --room-encoding without "=" and a value.
std::optional<Options> take_options(std::vector<std::string>* args);

}  // namespace velodi
