// Fuzz target: parse_count against a plain reading of the count rules, and count_text back.
//
// The rules: leading spaces (0x20 only) are skipped; then either an optional "-" or "+" and one
// or more decimal digits whose value lies in the signed 32-bit range, or, without a sign, "$",
// "x", "X", "0x" or "0X" and one or more hexadecimal digits, at most eight of them significant
// (leading zeros do not count), values above 0x7FFFFFFF wrapping to negative; nothing after.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "room.h"

namespace {

bool all_of(std::string_view s, const char* allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

std::string_view without_leading_zeros(std::string_view s) {
  const auto first = s.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::optional<std::int32_t> count_by_the_rules(std::string_view text) {
  std::string_view s = text.substr(std::min(text.size(), text.find_first_not_of(' ')));
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (all_of(digits, "0123456789")) {
    const std::string_view significant = without_leading_zeros(digits);
    if (significant.size() > 10) return std::nullopt;
    const long long magnitude = significant.empty() ? 0 : std::stoll(std::string(significant));
    const long long value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  for (const std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (s.substr(0, prefix.size()) != prefix) continue;
    const std::string_view hex = s.substr(prefix.size());
    if (!all_of(hex, "0123456789abcdefABCDEF")) continue;
    const std::string_view significant = without_leading_zeros(hex);
    if (significant.size() > 8) return std::nullopt;
    const unsigned long value = significant.empty() ? 0 : std::stoul(std::string(significant), nullptr, 16);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  return std::nullopt;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> expected = count_by_the_rules(text);
  try {
    const std::int32_t value = velodi::parse_count(text);
    check(expected.has_value() && *expected == value);
    check(velodi::parse_count(velodi::count_text(value)) == value);
  } catch (const velodi::EConvertError& e) {
    check(!expected.has_value());
    // The message is a C string: a NUL in the text ends it there (a loaded line holds none).
    check(std::string(e.what()) == ("'" + text + "' は整数ではありません").c_str());
  }
  return 0;
}
