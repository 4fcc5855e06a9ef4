#include "room_text.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "errors.h"

namespace velodi {

namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kReplacementMark = "\xEF\xBF\xBD";  // U+FFFD

// Where the first byte above 0x7F is, or kNone. Eight bytes at a time: chat files are mostly
// read through here only when they are ASCII, which is when the whole file is.
std::size_t first_high_byte(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & kHighBits) != 0) break;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) > 0x7F) return i;
  }
  return kNone;
}

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0 when none does; then
// *prefix is the length of the longest start of a sequence found there (at least 1), which one
// replacement mark stands for.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* prefix) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  *prefix = 1;
  if (b0 < 0x80) return 1;
  // The length of the sequence, and the range of its second byte (which excludes overlong
  // forms, surrogates and values above U+10FFFF); later bytes are 0x80 to 0xBF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size() || byte(k) < low || byte(k) > high) {
      *prefix = k;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

std::string with_replacement_marks(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = sequence_at(bytes, i, &prefix);
    if (length > 0) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text.append(kReplacementMark);
      i += prefix;
    }
  }
  return text;
}

// One iconv conversion descriptor. A descriptor keeps state between calls, so it is not for
// two threads at once: each thread has its own (see the accessors below).
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {
    if (cd_ == kFailed) throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to);
  }
  ~Converter() { ::iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all of in into *out. Answers where the first input byte stands that could not be
  // converted (ill-formed, cut short, or with no place in the target), or kNone when all was.
  std::size_t convert(std::string_view in, std::string* out) {
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    // Neither encoding takes more than three bytes for one input byte.
    out->assign(in.size() * 3 + 4, '\0');
    char* src = const_cast<char*>(in.data());  // iconv does not write through it
    std::size_t src_left = in.size();
    std::size_t written = 0;
    for (;;) {
      char* dst = out->data() + written;
      std::size_t dst_left = out->size() - written;
      const std::size_t result = ::iconv(cd_, &src, &src_left, &dst, &dst_left);
      const int err = errno;
      written = out->size() - dst_left;
      if (result != kFailedCount) break;
      if (err != E2BIG) {
        out->resize(written);
        return in.size() - src_left;
      }
      out->resize(out->size() * 2);
    }
    out->resize(written);
    return kNone;
  }

 private:
  static inline const iconv_t kFailed = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));
  static constexpr std::size_t kFailedCount = static_cast<std::size_t>(-1);
  iconv_t cd_;
};

Converter& cp932_decoder() {
  thread_local Converter converter("UTF-8", "CP932");
  return converter;
}

Converter& cp932_encoder() {
  thread_local Converter converter("CP932", "UTF-8");
  return converter;
}

// The code page 932 bytes as UTF-8, or nothing when they are not valid code page 932.
std::optional<std::string> from_cp932(std::string_view bytes) {
  std::string text;
  if (cp932_decoder().convert(bytes, &text) != kNone) return std::nullopt;
  return text;
}

// Whether UTF-8 text holds a character of the private use area U+E000 to U+F8FF, where code
// page 932's user-defined characters are read.
bool has_private_use(std::string_view utf8) {
  for (std::size_t i = 0; i + 2 < utf8.size(); ++i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const auto next = static_cast<unsigned char>(utf8[i + 1]);
    if (lead == 0xEE || (lead == 0xEF && next >= 0x80 && next <= 0xA3)) return true;
  }
  return false;
}

// The character of utf8 that starts at i, for a message.
std::string character_at(std::string_view utf8, std::size_t i) {
  std::size_t prefix = 0;
  const std::size_t length = sequence_at(utf8, i, &prefix);
  return length > 0 ? std::string(utf8.substr(i, length)) : std::string(kReplacementMark);
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  std::size_t i = first_high_byte(bytes);
  if (i == kNone) return true;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = sequence_at(bytes, i, &prefix);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool is_cp932(std::string_view bytes) {
  return first_high_byte(bytes) == kNone || from_cp932(bytes).has_value();
}

std::optional<TextEncoding> encoding_of(std::string_view bytes) {
  if (is_utf8(bytes)) return TextEncoding::utf8;
  if (from_cp932(bytes)) return TextEncoding::cp932;
  return std::nullopt;
}

std::optional<TextEncoding> sole_encoding_of(std::string_view bytes) {
  const bool utf8 = is_utf8(bytes);
  const bool cp932 = is_cp932(bytes);
  if (utf8 == cp932) return std::nullopt;
  return utf8 ? TextEncoding::utf8 : TextEncoding::cp932;
}

TextEncoding room_encoding(const LineList& lines, TextEncoding fallback) {
  // The text is the lines' file form, every line ended by CR LF, so the line that holds a byte
  // runs from the break before it to the break after it.
  const std::string_view text = lines.text();
  std::size_t from = 0;
  for (;;) {
    const std::size_t found = first_high_byte(text.substr(from));
    if (found == kNone) return fallback;
    const std::size_t at = from + found;
    const std::size_t begin = text.find_last_of("\r\n", at) + 1;  // npos + 1 is 0: the first line
    const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    if (const auto sole = sole_encoding_of(text.substr(begin, end - begin))) return *sole;
    from = end;
  }
}

TextEncoding shown_encoding(std::string_view bytes, TextEncoding room) {
  if (first_high_byte(bytes) == kNone) return room;  // ASCII reads the same in both
  return sole_encoding_of(bytes).value_or(is_utf8(bytes) ? room : TextEncoding::utf8);
}

std::string screen_text_as(std::string_view bytes, TextEncoding encoding) {
  if (first_high_byte(bytes) == kNone) return std::string(bytes);
  if (encoding == TextEncoding::cp932) {
    if (auto text = from_cp932(bytes)) return std::move(*text);
  } else if (is_utf8(bytes)) {
    return std::string(bytes);
  }
  return with_replacement_marks(bytes);
}

std::string screen_text(std::string_view bytes, TextEncoding room) {
  return screen_text_as(bytes, shown_encoding(bytes, room));
}

std::string screen_text(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  if (auto text = from_cp932(bytes)) return std::move(*text);
  return with_replacement_marks(bytes);
}

std::string encode_text(std::string_view utf8, TextEncoding to) {
  if (to == TextEncoding::utf8 || first_high_byte(utf8) == kNone) return std::string(utf8);
  std::string bytes;
  const std::size_t refused = cp932_encoder().convert(utf8, &bytes);
  if (refused != kNone) throw EEncodingError(character_at(utf8, refused));
  return bytes;
}

std::string recode_name(std::string_view bytes, TextEncoding to) {
  if (to == TextEncoding::utf8 || !is_utf8(bytes)) return recode(bytes, to);
  std::string written;
  if (cp932_encoder().convert(bytes, &written) == kNone) return written;
  // Code page 932 bytes that also read as UTF-8 (half-width katakana such as CF B2 C5 BD) are a
  // name saved in code page 932: they are kept as they are, not written as the UTF-8 reading's
  // "?" marks. A UTF-8 name whose code page 932 reading holds user-defined characters (an
  // emoji's four bytes read so) is not one.
  const auto as_cp932 = from_cp932(bytes);
  if (as_cp932 && !has_private_use(*as_cp932)) return std::string(bytes);
  written.clear();
  std::string_view rest = bytes;
  for (;;) {
    std::string part;
    const std::size_t refused = cp932_encoder().convert(rest, &part);
    written += part;  // on a refusal, what came before the refused character
    if (refused == kNone) return written;
    written += '?';
    std::size_t prefix = 0;
    const std::size_t length = sequence_at(rest, refused, &prefix);
    rest.remove_prefix(refused + (length > 0 ? length : prefix));
  }
}

std::string recode(std::string_view bytes, TextEncoding to) {
  if (is_utf8(bytes)) return encode_text(bytes, to);
  auto text = from_cp932(bytes);
  if (!text || to == TextEncoding::cp932) return std::string(bytes);
  return std::move(*text);
}

}  // namespace velodi
