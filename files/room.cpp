#include "room.h"

#include <sys/stat.h>

#include <optional>

#include "errors.h"
#include "line_file.h"

namespace velodi {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::int32_t> parse_decimal(std::string_view digits, bool negative) {
  if (digits.empty()) return std::nullopt;
  // Accumulate the magnitude; the negative range reaches one further than the positive.
  const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  const auto magnitude = static_cast<std::uint32_t>(value);
  return static_cast<std::int32_t>(negative ? 0U - magnitude : magnitude);
}

std::optional<std::int32_t> parse_hex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  int significant = 0;
  for (const char c : digits) {
    const int d = digit_value(c);
    if (d < 0) return std::nullopt;
    if (significant > 0 || d != 0) ++significant;
    if (significant > 8) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  return static_cast<std::int32_t>(value);  // above 0x7FFFFFFF wraps to negative
}

std::optional<std::int32_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] == '-' || s[0] == '+') return parse_decimal(s.substr(1), s[0] == '-');
  if (s[0] == '$' || s[0] == 'x' || s[0] == 'X') return parse_hex(s.substr(1));
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return parse_hex(s.substr(2));
  return parse_decimal(s, false);
}

std::int32_t wrapping_add(std::int32_t n, std::int32_t delta) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + static_cast<std::uint32_t>(delta));
}

constexpr std::string_view kBreak = "\r\n";
// The chat file and the chat log file lie in the shared folder: no links in their place.
constexpr FileKind kRoom = FileKind::room;

LineList one_line(std::string_view item) {
  LineList list;
  list.add(item);
  return list;
}

// The size of the chat file as another copy's reset would read it, for the waits on the chat
// log file that reset holds: 0 when there is none.
off_t reset_size(const std::string& chat_path) {
  struct stat st {};
  if (chat_path.empty() || ::stat(chat_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

// Runs a count change on the chat log file under one hold and returns the count written;
// while_held, if given, gets that count after the write, before the hold ends. A hold in the
// way is waited for as long as a reset of the chat file at chat_path may take.
std::int32_t change_count(const std::string& log_path, const std::string& chat_path,
                          std::int32_t (*next)(std::int32_t), const std::function<void(std::int32_t)>& while_held = {}) {
  std::int32_t written = 0;
  std::string text;
  modify(
      log_path,
      [&](const LineList& lines) -> FileContent {
        written = next(parse_count(line(lines, 0)));
        text = count_text(written);
        return {text, kBreak};
      },
      kRoom,
      [&] {
        if (while_held) while_held(written);
      },
      nullptr, reset_size(chat_path));
  return written;
}

// A rewrite of the chat file: content, then the bytes of the file from its first NUL on, which
// are no lines but are kept as they were, after the lines.
FileContent with_rest(FileContent content, const LineList& transcript) {
  if (!transcript.rest().empty()) content.push_back(transcript.rest());
  return content;
}

// One less, except that a result below zero keeps the count (32-bit, wrapping).
std::int32_t one_less(std::int32_t n) {
  const std::int32_t m = wrapping_add(n, -1);
  return m < 0 ? n : m;
}

}  // namespace

std::int32_t parse_count(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  const auto value = parse_number(first == std::string_view::npos ? std::string_view() : text.substr(first));
  if (!value) throw EConvertError(text);
  return *value;
}

std::string count_text(std::int32_t n) { return std::to_string(n); }

std::int32_t read_count(const std::string& log_path) { return parse_count(line(load(log_path, kRoom), 0)); }

void write_count(const std::string& log_path, std::int32_t n) { save(one_line(count_text(n)), log_path, kRoom); }

void prepend(const std::string& chat_path, std::string_view new_line, std::string_view transcript_text) {
  LineList list;
  list.add(new_line);
  list.add(transcript_text);
  save(list, chat_path, kRoom);
}

void reset(const std::string& chat_path) { save(one_line(kRoomBanner), chat_path, kRoom); }

LineList prepend_line(const std::string& chat_path,
                      const std::function<std::string(const LineList& transcript)>& make_line, LineList* seen) {
  std::string new_line;
  // The file form of a two-item list: the new line, then the transcript text as one item.
  return modify(
      chat_path,
      [&](const LineList& transcript) -> FileContent {
        new_line = make_line(transcript);
        return with_rest({new_line, kBreak, transcript.text(), kBreak}, transcript);
      },
      kRoom, {}, seen);
}

LineList rewrite(const std::string& chat_path, const std::function<void(const LineList&)>& seen) {
  // The file form of a one-item list holding the transcript text.
  return modify(chat_path, [&](const LineList& transcript) -> FileContent {
    if (seen) seen(transcript);
    return with_rest({transcript.text(), kBreak}, transcript);
  }, kRoom);
}

bool probe_chat_log(const std::string& log_path, const std::string& chat_path) {
  Refusal why{};
  return FileHold::take(log_path, HoldMode::read, &why, kRoom, reset_size(chat_path)).has_value();
}

std::int32_t join(const std::string& log_path, const std::string& chat_path) {
  return change_count(log_path, chat_path, [](std::int32_t n) { return wrapping_add(n, 1); });
}

std::int32_t count_down(const std::string& log_path, const std::string& chat_path) {
  return change_count(log_path, chat_path, one_less);
}

std::int32_t count_down_and_reset(const std::string& chat_path, const std::string& log_path,
                                  const std::function<void(std::int32_t count)>& counted) {
  return change_count(log_path, chat_path, one_less, [&](std::int32_t written) {
    if (counted) counted(written);
    if (written == 0) reset(chat_path);
  });
}

bool reset_if_empty(const std::string& chat_path, const std::string& log_path) {
  Refusal why{};
  const auto held = FileHold::take(log_path, HoldMode::read, &why, kRoom, reset_size(chat_path));
  if (!held) throw EFOpenError(log_path);
  // Read as a load reads: a short read keeps what was read, a file over the limit is refused.
  std::string bytes;
  if (held->read_all(&bytes) == ReadEnd::too_large) throw EFOpenError(log_path);
  if (parse_count(line(LineList::from_bytes(std::move(bytes)), 0)) != 0) return false;
  reset(chat_path);
  return true;
}

std::string entry_line(std::string_view handle_name, std::string_view text, TextEncoding room) {
  return recode_name(handle_name, room).append(encode_text(kEntryMark, room)).append(recode(text, room));
}

std::string leave_line(std::string_view handle_name, TextEncoding room) {
  return recode_name(handle_name, room).append(encode_text(kLeaveMark, room));
}

LineList post(const std::string& chat_path, std::string_view handle_name, std::string_view text) {
  return prepend_line(chat_path, [&](const LineList&) {
    std::string entry(handle_name);
    entry.append(kEntryMark).append(text);
    return entry;
  });
}

std::int32_t leave(const std::string& chat_path, const std::string& log_path, std::string_view handle_name) {
  prepend_line(chat_path, [&](const LineList&) { return std::string(handle_name).append(kLeaveMark); });
  return count_down_and_reset(chat_path, log_path);
}

}  // namespace velodi
