#include "save_journal.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace velodi {

namespace {

constexpr std::string_view kFirstLine = "velodi2 journal 1\n";
// The last line: "end " + the trailer's length and checksum, each as 16 hex digits, + "\n".
constexpr std::size_t kEndLine = 4 + 16 + 1 + 16 + 1;

std::uint64_t rotate(std::uint64_t x, int by) { return (x << by) | (x >> (64 - by)); }

// A checksum of bytes, eight at a time: it tells bytes cut short or changed, not an attacker's.
std::uint64_t checksum(std::string_view bytes) {
  constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ULL;
  constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4FULL;
  std::uint64_t h = k2 ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    h = rotate(h ^ (word * k1), 31) * k2;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  h = rotate(h ^ (tail * k1), 31) * k2;
  h ^= h >> 33;
  h *= k1;
  h ^= h >> 29;
  return h;
}

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return std::string(text, 16);
}

// Reads the next line of text from *at on, without its line feed; nothing at the end.
std::optional<std::string_view> next_line(std::string_view text, std::size_t* at) {
  const std::size_t lf = text.find('\n', *at);
  if (lf == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(*at, lf - *at);
  *at = lf + 1;
  return line;
}

// The numbers of a line, separated by single spaces, in base; nothing when it holds anything else.
std::optional<std::vector<std::uint64_t>> numbers(std::string_view line, int base) {
  std::vector<std::uint64_t> values;
  const char* p = line.data();
  const char* end = line.data() + line.size();
  while (p < end) {
    std::uint64_t value = 0;
    const auto [next, error] = std::from_chars(p, end, value, base);
    if (error != std::errc() || next == p) return std::nullopt;
    values.push_back(value);
    p = next;
    if (p < end && *p++ != ' ') return std::nullopt;
  }
  return values;
}

// Byte at of the new content of facts, when the journal holds it whole.
bool same_as_new(const JournalFacts& facts, std::size_t at, char byte) {
  return at < facts.new_bytes.size() && facts.new_bytes[at] == byte;
}

// Whether the block of file from `at` on is the new content's block there.
bool new_block(const JournalFacts& facts, std::string_view file, std::size_t at) {
  const std::size_t block = at / kJournalBlock;
  if (block >= facts.new_blocks.size()) return false;
  const std::size_t length = std::min<std::size_t>(kJournalBlock, facts.new_size - at);
  return file.size() - at >= length && checksum(file.substr(at, length)) == facts.new_blocks[block];
}

// Whether every byte of file is new.
bool is_new(const JournalFacts& facts, std::string_view file) {
  if (file.size() != facts.new_size) return false;
  if (facts.new_blocks.empty()) return file == facts.new_bytes;
  for (std::size_t at = 0; at < file.size(); at += kJournalBlock) {
    if (!new_block(facts, file, at)) return false;
  }
  return true;
}

// Whether file from at on, for length bytes, holds the old content there (old_kept, then bytes
// never written over, which are the file's own).
bool old_block(const JournalFacts& facts, std::string_view old_kept, std::string_view file, std::size_t at,
               std::size_t length) {
  if (at + length > facts.old_size) return false;
  const std::size_t kept_part = at < old_kept.size() ? std::min(length, old_kept.size() - at) : 0;
  return std::memcmp(file.data() + at, old_kept.data() + at, kept_part) == 0;
}

// A truncating save leaves the start of its new content, or, putting the old back, the start
// of the old content: every block one of them, only the last maybe cut.
JournalFinding judge_afresh(const JournalFacts& facts, std::string_view old_kept, std::string_view file) {
  if (file.size() <= old_kept.size() && file == old_kept.substr(0, file.size())) return JournalFinding::cut;
  if (file.size() > facts.new_size) return JournalFinding::foreign;
  if (facts.new_blocks.empty()) {
    return file == std::string_view(facts.new_bytes).substr(0, file.size()) ? JournalFinding::cut
                                                                             : JournalFinding::foreign;
  }
  for (std::size_t at = 0; at + kJournalBlock <= file.size(); at += kJournalBlock) {
    if (!new_block(facts, file, at)) return JournalFinding::foreign;
  }
  return JournalFinding::cut;
}

// A save in place leaves, at each byte (or block), the old byte or the new one; its size is
// between the two, never below the smaller (a cut to length comes last).
JournalFinding judge_in_place(const JournalFacts& facts, std::string_view old_kept, std::string_view file) {
  if (file.size() < std::min(facts.old_size, facts.new_size) || file.size() > std::max(facts.old_size, facts.new_size)) {
    return JournalFinding::foreign;
  }
  if (facts.new_blocks.empty()) {
    for (std::size_t at = 0; at < file.size(); ++at) {
      const bool old_byte = at >= old_kept.size() ? at < facts.old_size : file[at] == old_kept[at];
      if (!old_byte && !same_as_new(facts, at, file[at])) return JournalFinding::foreign;
    }
    return JournalFinding::cut;
  }
  std::size_t mixed = 0;
  for (std::size_t at = 0; at < file.size(); at += kJournalBlock) {
    const std::size_t length = std::min(kJournalBlock, file.size() - at);
    if (old_block(facts, old_kept, file, at, length) || new_block(facts, file, at)) continue;
    if (++mixed > kJournalMixedBlocks) return JournalFinding::foreign;
  }
  return JournalFinding::cut;
}

}  // namespace

std::string journal_path(const std::string& path) { return path + ".journal"; }

JournalFacts journal_facts(const std::vector<std::string_view>& new_content, std::size_t old_size, std::size_t kept,
                           bool afresh) {
  JournalFacts facts;
  facts.old_size = old_size;
  facts.kept = kept;
  facts.afresh = afresh;
  for (const std::string_view piece : new_content) facts.new_size += piece.size();
  if (facts.new_size <= kJournalWholeNew) {
    for (const std::string_view piece : new_content) facts.new_bytes.append(piece);
    return facts;
  }
  // Blocks that span two pieces are gathered in a buffer; the others are checked where they lie.
  std::string block;
  for (const std::string_view piece : new_content) {
    std::size_t at = 0;
    while (at < piece.size()) {
      if (block.empty() && piece.size() - at >= kJournalBlock) {
        facts.new_blocks.push_back(checksum(piece.substr(at, kJournalBlock)));
        at += kJournalBlock;
        continue;
      }
      const std::size_t take = std::min(kJournalBlock - block.size(), piece.size() - at);
      block.append(piece.substr(at, take));
      at += take;
      if (block.size() == kJournalBlock) {
        facts.new_blocks.push_back(checksum(block));
        block.clear();
      }
    }
  }
  if (!block.empty()) facts.new_blocks.push_back(checksum(block));
  return facts;
}

std::string journal_trailer(const JournalFacts& facts, std::string_view old_kept) {
  std::string trailer(kFirstLine);
  trailer += std::to_string(facts.old_size) + " " + std::to_string(facts.new_size) + " " +
             std::to_string(facts.kept) + " " + (facts.afresh ? "1" : "0") + "\n";
  trailer += hex(checksum(old_kept)) + "\n";
  if (facts.new_blocks.empty()) {
    trailer += "bytes\n" + facts.new_bytes + "\n";
  } else {
    trailer += "blocks\n";
    for (std::size_t i = 0; i < facts.new_blocks.size(); ++i) {
      trailer += hex(facts.new_blocks[i]);
      trailer += i + 1 < facts.new_blocks.size() ? ' ' : '\n';
    }
  }
  return trailer + "end " + hex(trailer.size()) + " " + hex(checksum(trailer)) + "\n";
}

std::optional<JournalFacts> parse_journal(std::string_view journal, std::string_view* old_kept) {
  if (journal.size() < kEndLine) return std::nullopt;
  const std::string_view end_line = journal.substr(journal.size() - kEndLine);
  if (end_line.substr(0, 4) != "end " || end_line.back() != '\n') return std::nullopt;
  const auto end_numbers = numbers(end_line.substr(4, kEndLine - 5), 16);
  if (!end_numbers || end_numbers->size() != 2 || (*end_numbers)[0] > journal.size() - kEndLine) return std::nullopt;
  const std::size_t trailer_size = (*end_numbers)[0];
  const std::string_view trailer = journal.substr(journal.size() - kEndLine - trailer_size, trailer_size);
  if (checksum(trailer) != (*end_numbers)[1] || trailer.substr(0, kFirstLine.size()) != kFirstLine) return std::nullopt;

  std::size_t at = kFirstLine.size();
  const auto sizes_line = next_line(trailer, &at);
  const auto sizes = sizes_line ? numbers(*sizes_line, 10) : std::nullopt;
  const auto old_line = next_line(trailer, &at);
  const auto old_sum = old_line ? numbers(*old_line, 16) : std::nullopt;
  const auto form = next_line(trailer, &at);
  if (!sizes || sizes->size() != 4 || !old_sum || old_sum->size() != 1 || !form) return std::nullopt;
  JournalFacts facts;
  facts.old_size = (*sizes)[0];
  facts.new_size = (*sizes)[1];
  facts.kept = (*sizes)[2];
  facts.afresh = (*sizes)[3] == 1;
  *old_kept = journal.substr(0, journal.size() - kEndLine - trailer_size);
  if (old_kept->size() != facts.kept || facts.kept > facts.old_size || checksum(*old_kept) != (*old_sum)[0]) {
    return std::nullopt;
  }
  if (*form == "bytes") {
    if (trailer.size() - at != facts.new_size + 1 || facts.new_size > kJournalWholeNew) return std::nullopt;
    facts.new_bytes = std::string(trailer.substr(at, facts.new_size));
    return facts;
  }
  const auto blocks_line = next_line(trailer, &at);
  const auto blocks = blocks_line ? numbers(*blocks_line, 16) : std::nullopt;
  const std::uint64_t block_count = (facts.new_size + kJournalBlock - 1) / kJournalBlock;
  if (*form != "blocks" || !blocks || blocks->size() != block_count || at != trailer.size()) return std::nullopt;
  facts.new_blocks = *blocks;
  return facts;
}

JournalFinding judge_journal(const JournalFacts& facts, std::string_view old_kept, std::string_view file) {
  if (is_new(facts, file)) return JournalFinding::save_whole;
  // Beyond the bytes kept the file must still be there for the old content to be had.
  if (facts.kept < facts.old_size && file.size() < facts.old_size) return JournalFinding::foreign;
  if (file.size() == facts.old_size && file.substr(0, old_kept.size()) == old_kept) return JournalFinding::old_whole;
  return facts.afresh ? judge_afresh(facts, old_kept, file) : judge_in_place(facts, old_kept, file);
}

std::vector<std::string_view> old_content(const JournalFacts& facts, std::string_view old_kept, std::string_view file) {
  std::vector<std::string_view> pieces{old_kept};
  if (facts.kept < facts.old_size) pieces.push_back(file.substr(facts.kept, facts.old_size - facts.kept));
  return pieces;
}

}  // namespace velodi
