/*
 * Splits the argument list in one pass, moving each argument to the rest or decoding it here; a
 * wrong one stops nothing until the list has been rewritten.
 */
#include "command_line.h"

namespace velodi {

namespace {

constexpr std::string_view kRoomEncoding = "--room-encoding";

std::optional<TextEncoding> encoding_named(std::string_view name) {
  if (name == "utf-8") return TextEncoding::utf8;
  if (name == "cp932") return TextEncoding::cp932;
  return std::nullopt;
}

}  // namespace

std::optional<Options> take_options(std::vector<std::string>* args) {
  Options options;
  bool wrong = false;
  std::vector<std::string> rest;
  for (std::string& arg : *args) {
    const std::string_view a = arg;
    // The prefix alone claims an argument: "--room-encodings=utf-8" leaves "s=utf-8", which lacks
    // the leading "=", so it counts as wrong and is not passed on.
    if (!a.starts_with(kRoomEncoding)) {
      rest.push_back(std::move(arg));
      continue;
    }
    const std::string_view value = a.substr(kRoomEncoding.size());
    const auto encoding = value.starts_with('=') ? encoding_named(value.substr(1)) : std::nullopt;
    if (encoding) options.room_encoding = *encoding;  // given twice, the last one counts
    wrong = wrong || !encoding;
  }
  *args = std::move(rest);
  if (wrong) return std::nullopt;
  return options;
}

}  // namespace velodi
