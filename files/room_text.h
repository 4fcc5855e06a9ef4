// The text of a room: which encoding its lines are in, how a line's bytes are shown, and how
// the lines this copy writes are encoded.
//
// A room is shared with copies on Windows, which write code page 932 (Microsoft's Shift_JIS
// table, with the NEC and IBM extensions), and with copies here, which write UTF-8. Nothing in
// a file is ever converted: each line is decoded on its own, only for the screen, and a new
// line is written in the encoding that the room already uses. The conversions are glibc's iconv
// ("CP932"), which also writes the characters an input method here produces where Windows has
// a look-alike of its own (U+301C WAVE DASH, U+2016, U+2212, U+00A2, U+00A3, U+00AC, U+2014)
// as the character a Windows reader sees for them.
//
// Every call may run on any thread: each thread keeps its own converters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "line_list.h"

namespace velodi {

enum class TextEncoding {
  utf8,   // UTF-8, as copies on Linux write
  cp932,  // code page 932, as copies on Windows write
};

// Whether bytes are well-formed UTF-8 (ASCII is).
bool is_utf8(std::string_view bytes);

// Whether bytes are well-formed code page 932 (ASCII is).
bool is_cp932(std::string_view bytes);

// The encoding of one line's bytes: UTF-8 when they are valid UTF-8 (ASCII is both, and counts
// as UTF-8), else code page 932 when they are valid code page 932, else nothing.
std::optional<TextEncoding> encoding_of(std::string_view bytes);

// The encoding that alone reads a line's bytes: UTF-8 when they are valid UTF-8 and not valid
// code page 932, code page 932 the other way round, nothing when both read them (ASCII, and
// many runs of half-width katakana such as CF B2 C5 BD) or neither does.
std::optional<TextEncoding> sole_encoding_of(std::string_view bytes);

// The encoding of a room from its chat file's lines as read: that of the newest line holding a
// byte above 0x7F that only one encoding reads. Lines that both or neither read are passed
// over; when no line decides, the answer is fallback. A room of ASCII lines is read through
// once, without looking at its lines one by one.
TextEncoding room_encoding(const LineList& lines, TextEncoding fallback);

// The encoding a line is shown in, in a room whose own encoding is room: the one that alone
// reads its bytes, room when both do, UTF-8 when neither does.
TextEncoding shown_encoding(std::string_view bytes, TextEncoding room);

// A line's bytes as UTF-8 text for the screen, decoded as encoding; bytes that encoding does
// not read are shown as UTF-8 with a replacement mark (U+FFFD) for each ill-formed sequence.
std::string screen_text_as(std::string_view bytes, TextEncoding encoding);

// A line's bytes as UTF-8 text for the screen, in a room whose own encoding is room: decoded in
// shown_encoding(bytes, room).
std::string screen_text(std::string_view bytes, TextEncoding room);

// Bytes read from a file outside any room (a setting) as UTF-8 text for the screen: valid UTF-8
// as it is, else valid code page 932 converted, else UTF-8 with replacement marks.
std::string screen_text(std::string_view bytes);

// UTF-8 text written in an encoding. Raises EEncodingError naming the first character that the
// encoding has no place for (an emoji in code page 932, say).
std::string encode_text(std::string_view utf8, TextEncoding to);

// Bytes as read from a file (a handle name from set.dat) written in an encoding: bytes already
// in it are kept as they are, bytes in the other encoding are converted, and bytes valid in
// neither are kept as they are, there being nothing to convert them from. Raises EEncodingError
// as encode_text does.
std::string recode(std::string_view bytes, TextEncoding to);

// A handle name (bytes from set.dat) written in an encoding as recode writes it, except that a
// character the encoding has no place for is written as "?", as Windows' own conversion writes
// it: a name chosen in one encoding never keeps a copy from writing its lines in the other.
// Into code page 932, a name is converted when it reads as UTF-8 whose every character code
// page 932 holds; otherwise bytes that are valid code page 932 (also those that happen to read
// as UTF-8) are kept as they are, and only a UTF-8 name that is not gets its "?" marks.
std::string recode_name(std::string_view bytes, TextEncoding to);

}  // namespace velodi
