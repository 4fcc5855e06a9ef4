// The room: the chat file (the conversation, newest line first) and the chat log file (how
// many are in the room), shared by every copy that takes part, and the rules that change them.
//
// The room files are opened as FileKind::room: a symbolic link in place of one is refused.
//
// Each rule that reads a file and writes it back (post, the leave line, the rewrite, join and
// the leave's count step) runs under one exclusive hold of that file from the read to the end
// of the write, so two copies doing it at once never lose each other's change. Only the leave's
// reset holds two files: it keeps the chat log file held while it resets the chat file. No rule
// takes them the other way round (the chat file, then the chat log file), so two holds never
// wait on each other. All rules take the paths as arguments and keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "line_list.h"
#include "room_text.h"

namespace velodi {

// The line that an empty room's chat file holds.
inline constexpr std::string_view kRoomBanner = "--Velodi2 ChatSystem--";
// What follows the handle name in an entry line and in a leave line.
inline constexpr std::string_view kEntryMark = " >";
inline constexpr std::string_view kLeaveMark = "さんが退室しました";

// Parses a participant count: leading spaces (0x20 only), then a sign and decimal digits in
// the signed 32-bit range, or a hexadecimal number after "$", "x", "X", "0x" or "0X" with up to
// eight significant digits (above 0x7FFFFFFF wrapping to negative); nothing may follow.
// Raises EConvertError with the text.
std::int32_t parse_count(std::string_view text);

// The count as the chat log file holds it: plain decimal, "-" for negatives.
std::string count_text(std::int32_t n);

// Line 0 of the chat log file as a count. Raises EFOpenError, EStringListError (empty file) or
// EConvertError.
std::int32_t read_count(const std::string& log_path);

// Saves the chat log file as the one line n. Raises EFCreateError or EWriteError.
void write_count(const std::string& log_path, std::int32_t n);

// Saves the chat file as new_line followed by the transcript text. Raises as save does.
void prepend(const std::string& chat_path, std::string_view new_line, std::string_view transcript_text);

// Saves the chat file as the room banner alone. Raises as save does.
void reset(const std::string& chat_path);

// The rewrites below (prepend_line, rewrite, post, leave) keep the bytes of the chat file from
// its first NUL byte on, which are no lines: they are written back as they were, after the lines.

// Reads the chat file, and writes it back as make_line(lines) followed by the transcript text,
// under one hold. Returns the lines as read. Raises as modify does; an exception from
// make_line leaves the file untouched. seen, if given, gets the lines as read instead of the
// return value, also when the write fails after the read (see modify).
LineList prepend_line(const std::string& chat_path,
                      const std::function<std::string(const LineList& transcript)>& make_line,
                      LineList* seen = nullptr);

// Reads the chat file and writes it back as its own transcript text, under one hold; seen, if
// given, gets the lines before the write. Returns the lines as read. Raises as modify does.
LineList rewrite(const std::string& chat_path, const std::function<void(const LineList&)>& seen = {});

// The rules on the chat log file below wait for another copy's hold of it as long as for the
// chat file at chat_path (when given and there): the last copy out keeps the chat log file held
// while it resets the chat file, which takes as long as reading the chat file.

// Answers whether the chat log file can be opened for reading now, waiting for another copy's
// hold of it as the rules below do. Never raises.
bool probe_chat_log(const std::string& log_path, const std::string& chat_path);

// Adds one to the count in the chat log file (32-bit, wrapping), under one hold. Returns the
// new count. Raises as modify does, and EStringListError or EConvertError for its line 0.
std::int32_t join(const std::string& log_path, const std::string& chat_path = {});

// Takes one from the count in the chat log file under one hold, except that a result below
// zero keeps the count read (32-bit, so the lowest count wraps to the highest). Returns the
// count written. Raises as join does.
std::int32_t count_down(const std::string& log_path, const std::string& chat_path = {});

// Takes one from the count as count_down does and, when the count written is 0, resets the chat
// file, keeping the chat log file held from the read of the count to the end of the reset: a
// copy that joins meanwhile waits for that hold, so the reset cannot wipe a line it posts after
// joining. counted, if given, gets the count written before the reset runs. Returns the count
// written. Raises as count_down does, and as reset does (the count is then written).
std::int32_t count_down_and_reset(const std::string& chat_path, const std::string& log_path,
                                  const std::function<void(std::int32_t count)>& counted = {});

// Resets the chat file when the chat log file's count is 0, keeping the chat log file held
// (shared) through the reset for the same reason; a leave whose reset failed retries with it.
// Returns whether it reset. Raises EFOpenError for the chat log file, EStringListError or
// EConvertError for its line 0, and as reset does.
bool reset_if_empty(const std::string& chat_path, const std::string& log_path);

// The entry line this copy writes into a room of the given encoding: handle_name (bytes from
// set.dat), " >", then text (what the user typed, as UTF-8), each recoded into the room's
// encoding, a character of the name that the encoding has no place for as "?". Raises
// EEncodingError for such a character of the text.
std::string entry_line(std::string_view handle_name, std::string_view text, TextEncoding room);

// The leave line this copy writes into a room of the given encoding: handle_name (bytes from
// set.dat), then "さんが退室しました", recoded likewise; raises nothing, so a name can never keep a
// copy from leaving.
std::string leave_line(std::string_view handle_name, TextEncoding room);

// Posts handle_name + " >" + text at the top of the chat file, bytes as given. Returns the
// lines as read.
LineList post(const std::string& chat_path, std::string_view handle_name, std::string_view text);

// Leaves the room: writes the leave line (bytes as given) at the top of the chat file, then
// counts down and resets the chat file when the count reaches zero, as count_down_and_reset
// does. Returns the count written.
std::int32_t leave(const std::string& chat_path, const std::string& log_path, std::string_view handle_name);

}  // namespace velodi
