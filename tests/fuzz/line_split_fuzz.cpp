// Fuzz target: LineList::from_bytes, from_read, text() and rest() against a plain reading of the
// splitting rules.
//
// The rules, step by step: an empty text is no line; a line runs up to the first CR, LF or NUL
// (or the end); after it a CR is stepped over, then, independently, an LF; a NUL or the end
// stops the splitting. The file form is every line followed by CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "line_list.h"

namespace {

std::vector<std::string> split_by_the_rules(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t pos = 0;
  for (;;) {
    std::string line;
    while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n' && text[pos] != '\0') line += text[pos++];
    lines.push_back(line);
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    if (pos >= text.size() || text[pos] == '\0') break;
  }
  return lines;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> expected = split_by_the_rules(input);
  std::string form;
  for (const std::string& line : expected) form += line + "\r\n";

  std::string bytes = input;
  const velodi::LineList list = velodi::LineList::from_bytes(std::move(bytes));
  // The bytes are either taken over (then they were the file form already, up to any NUL, and
  // come back whole) or left as they were.
  const std::size_t first_nul = input.find('\0');
  const std::string after_lines = first_nul == std::string::npos ? std::string() : input.substr(first_nul);
  check(bytes.empty() ? input == form + after_lines && list.bytes() == input : bytes == input);
  check(list.text() == form);
  check(list.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    check(list.item(i) == expected[i]);
    check(list.start_of(i + 1) - list.start_of(i) == expected[i].size() + 2);
  }
  // Looked at in the pieces a read hands over, and indexed from the far end first, the bytes
  // give the same lines.
  velodi::FormScan scan;
  const std::size_t piece = size > 0 ? data[0] % 37 + 1 : 1;
  for (std::size_t read = piece; read < size; read += piece) scan.advance(std::string_view(input).substr(0, read));
  const velodi::LineList pieced = velodi::LineList::from_bytes(std::string(input), {}, scan);
  check(pieced.size() == expected.size());
  for (std::size_t i = expected.size(); i-- > 0;) check(pieced.item(i) == expected[i]);
  check(pieced.text() == form);

  // The bytes from the first NUL on are no line but are kept as they were.
  const std::size_t nul = input.find('\0');
  const std::string rest = nul == std::string::npos ? std::string() : input.substr(nul);
  check(list.rest() == rest);

  // Read for the view: made where the bytes were read, when the storage has room for the form
  // (room of as many bytes again), or else read again in pieces into storage of its own.
  for (const bool roomy : {true, false}) {
    std::string buffer = "pad" + input + (roomy ? input + input + "  " : std::string());
    buffer.shrink_to_fit();
    const velodi::LineList::ReadAgain read_again = [&](const std::function<bool(std::string_view)>& each) {
      for (std::size_t from = 0; from < input.size(); from += piece) {
        if (!each(std::string_view(input).substr(from, piece))) return false;
      }
      return true;
    };
    const velodi::LineList read = velodi::LineList::from_read(std::move(buffer), 3, input.size(), {},
                                                              velodi::FormScan(), read_again);
    check(read.text() == form && read.size() == expected.size() && read.rest() == rest);
    for (std::size_t i = 0; i < expected.size(); ++i) check(read.item(i) == expected[i]);
  }

  // An added item goes at the end as it is, with CR LF after it.
  velodi::LineList grown = velodi::LineList::from_bytes(std::string(input));
  grown.add(input);
  check(grown.text() == form + input + "\r\n");
  check(grown.size() == expected.size() + 1 && grown.item(expected.size()) == input);
  return 0;
}
