#include "line_list.h"

#include <cassert>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include <utility>

#include "errors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velodi {

namespace {

constexpr std::string_view kBreak = "\r\n";

bool is_stop(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// First CR, LF or NUL byte in [p, end), or end; sixteen bytes at a time where the processor
// allows.
const char* find_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, nul));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && !is_stop(*p)) ++p;
  return p;
}

// How far ahead of the items asked for the index is built at a time: some thousand chat lines,
// more than a screen shows, little enough to cost microseconds.
constexpr std::size_t kIndexStep = 64 * 1024;

// Appends to starts the start of every line that begins after an LF in [from, to) of a text in
// file form.
void append_starts(std::string_view form, std::size_t from, std::size_t to, std::vector<std::size_t>* starts) {
  const char* const base = form.data();
  std::size_t at = from;
#if defined(__SSE2__)
  // Sixty-four bytes at a time: one bit per LF, then one step per line.
  const __m128i lf = _mm_set1_epi8('\n');
  for (; at + 64 <= to; at += 64) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + 16 * k));
      mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))))
              << (16 * k);
    }
    for (; mask != 0; mask &= mask - 1) starts->push_back(at + static_cast<std::size_t>(__builtin_ctzll(mask)) + 1);
  }
#endif
  for (; at < to; ++at) {
    if (base[at] == '\n') starts->push_back(at + 1);
  }
}

}  // namespace

void FormScan::advance(std::string_view text) {
  // Put as "a byte is LF exactly when the byte before it is CR, and no byte is NUL", the test
  // needs no branch per line and runs at the speed of memory. The first byte has no byte
  // before it: it may not be LF.
  const char* const base = text.data();
  const std::size_t size = text.size();
  std::size_t at = seen_;
  if (at >= size) return;
  if (at == 0) {
    irregular_ = irregular_ || base[0] == '\n' || base[0] == '\0';
    at = 1;
  }
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  while (at + 16 <= size) {
    // Over a stretch of up to sixteen blocks, wrong bytes are gathered and looked at once, and
    // each byte lane counts its LFs (at most sixteen, so a byte holds the count).
    __m128i wrong = _mm_setzero_si128();
    __m128i lfs = _mm_setzero_si128();
    for (int k = 0; k < 16 && at + 16 <= size; ++k, at += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at - 1));
      const __m128i is_lf = _mm_cmpeq_epi8(v, lf);
      const __m128i unpaired = _mm_xor_si128(_mm_cmpeq_epi8(before, cr), is_lf);
      wrong = _mm_or_si128(wrong, _mm_or_si128(unpaired, _mm_cmpeq_epi8(v, nul)));
      lfs = _mm_sub_epi8(lfs, is_lf);  // a match is -1
    }
    irregular_ = irregular_ || _mm_movemask_epi8(wrong) != 0;
    const __m128i sums = _mm_sad_epu8(lfs, zero);
    breaks_ += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
               static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; at < size; ++at) {
    const bool is_lf = base[at] == '\n';
    irregular_ = irregular_ || base[at] == '\0' || is_lf != (base[at - 1] == '\r');
    breaks_ += is_lf ? 1 : 0;
  }
  seen_ = size;
}

LineList LineList::from_bytes(std::string&& bytes) { return from_bytes(std::move(bytes), {}, FormScan()); }

LineList LineList::from_bytes(std::string&& bytes, std::vector<std::size_t>&& index) {
  return from_bytes(std::move(bytes), std::move(index), FormScan());
}

LineList LineList::from_bytes(std::string&& bytes, std::vector<std::size_t>&& index, FormScan scan) {
  LineList list;
  if (bytes.empty()) return list;
  scan.advance(bytes);
  if (!scan.irregular_ && bytes.size() >= 2 && std::string_view(bytes).substr(bytes.size() - 2) == kBreak) {
    // The file form already: taken over, its lines counted, indexed when asked.
    list.form_ = std::move(bytes);
    bytes.clear();
    list.count_ = scan.breaks_;
    list.starts_ = std::move(index);
    list.starts_.clear();
    list.starts_.push_back(0);
    list.indexed_to_ = 0;
    return list;
  }

  // Other line ends (a lone CR or LF, LF CR, a NUL, no break at the end): a new form is
  // built line by line.
  const char* const end = bytes.data() + bytes.size();
  const char* pos = bytes.data();
  list.starts_.clear();
  for (;;) {
    const char* stop = find_stop(pos, end);
    list.starts_.push_back(list.form_.size());
    list.form_.append(pos, stop).append(kBreak);
    pos = stop;
    if (pos != end && *pos == '\r') ++pos;
    if (pos != end && *pos == '\n') ++pos;
    if (pos == end || *pos == '\0') break;
  }
  list.starts_.push_back(list.form_.size());
  list.count_ = list.starts_.size() - 1;
  list.indexed_to_ = list.form_.size();
  return list;
}

const std::vector<std::size_t>& LineList::starts_through(std::size_t i) const {
  assert(i <= count_);
  if (i < starts_.size()) return starts_;
  // The whole index has one entry per line and one for the end.
  if (starts_.capacity() < count_ + 1) starts_.reserve(count_ + 1);
  while (i >= starts_.size() && indexed_to_ < form_.size()) {
    const std::size_t to = std::min(form_.size(), indexed_to_ + kIndexStep);
    append_starts(form_, indexed_to_, to, &starts_);
    indexed_to_ = to;
  }
  assert(i < starts_.size());  // the text has one LF per line
  return starts_;
}

std::string_view LineList::item(std::size_t i) const {
  assert(i < size());
  const auto& s = starts_through(i + 1);
  return std::string_view(form_).substr(s[i], s[i + 1] - s[i] - kBreak.size());
}

void LineList::add(std::string_view text) {
  starts_through(count_);  // an added item may hold CR LF itself, so the index is built before it
  form_.append(text).append(kBreak);
  starts_.push_back(form_.size());
  indexed_to_ = form_.size();
  ++count_;
}

LineList::Storage LineList::release() {
  Storage storage{std::move(form_), std::move(starts_)};
  *this = LineList();
  return storage;
}

std::string line(const LineList& list, long long i) {
  if (i < 0 || static_cast<unsigned long long>(i) >= list.size()) throw EStringListError(i);
  return std::string(list.item(static_cast<std::size_t>(i)));
}

}  // namespace velodi
