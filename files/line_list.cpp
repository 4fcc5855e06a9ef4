#include "line_list.h"

#include <cassert>
#include <cstdint>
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

// Whether bytes already are the file form of their lines: no NUL, every CR followed by LF,
// every LF preceded by CR, and a CR LF at the end. Put as "a byte is LF exactly when the byte
// before it is CR", the test needs no branch per line and runs at the speed of memory.
bool is_file_form(std::string_view bytes) {
  const char* const base = bytes.data();
  const std::size_t size = bytes.size();
  if (size < 2 || bytes.substr(size - 2) != kBreak || base[0] == '\n' || base[0] == '\0') return false;
  std::size_t at = 1;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  while (at + 16 <= size) {
    // Wrong bytes are gathered over a stretch and looked at once per stretch.
    __m128i wrong = _mm_setzero_si128();
    for (int k = 0; k < 16 && at + 16 <= size; ++k, at += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at - 1));
      const __m128i unpaired = _mm_xor_si128(_mm_cmpeq_epi8(before, cr), _mm_cmpeq_epi8(v, lf));
      wrong = _mm_or_si128(wrong, _mm_or_si128(unpaired, _mm_cmpeq_epi8(v, nul)));
    }
    if (_mm_movemask_epi8(wrong) != 0) return false;
  }
#endif
  for (; at < size; ++at) {
    if (base[at] == '\0' || (base[at] == '\n') != (base[at - 1] == '\r')) return false;
  }
  return true;
}

// The start of every line of a text in file form, then the text's length, in the storage of
// starts.
std::vector<std::size_t> line_starts(std::string_view form, std::vector<std::size_t> starts) {
  starts.clear();
  // Chat lines run to some tens of bytes; reserving for that spares most regrowth.
  if (starts.capacity() < form.size() / 32 + 2) starts.reserve(form.size() / 32 + 2);
  starts.push_back(0);
  const char* const base = form.data();
  std::size_t at = 0;
#if defined(__SSE2__)
  // Sixty-four bytes at a time: one bit per LF, then one step per line.
  const __m128i lf = _mm_set1_epi8('\n');
  for (; at + 64 <= form.size(); at += 64) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + 16 * k));
      mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))))
              << (16 * k);
    }
    for (; mask != 0; mask &= mask - 1) starts.push_back(at + static_cast<std::size_t>(__builtin_ctzll(mask)) + 1);
  }
#endif
  for (; at < form.size(); ++at) {
    if (base[at] == '\n') starts.push_back(at + 1);
  }
  return starts;  // the last line's CR LF ends the text, so the last entry is its length
}

}  // namespace

LineList LineList::from_bytes(std::string&& bytes) { return from_bytes(std::move(bytes), {}); }

LineList LineList::from_bytes(std::string&& bytes, std::vector<std::size_t>&& index) {
  LineList list;
  if (bytes.empty()) return list;
  if (is_file_form(bytes)) {
    list.form_ = std::move(bytes);
    bytes.clear();
    list.starts_ = std::move(index);
    list.indexed_ = false;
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
  return list;
}

const std::vector<std::size_t>& LineList::starts() const {
  if (!indexed_) {
    starts_ = line_starts(form_, std::move(starts_));
    indexed_ = true;
  }
  return starts_;
}

std::string_view LineList::item(std::size_t i) const {
  assert(i < size());
  const auto& s = starts();
  return std::string_view(form_).substr(s[i], s[i + 1] - s[i] - kBreak.size());
}

void LineList::add(std::string_view text) {
  starts();  // an added item may hold CR LF itself, so the index is built before it
  form_.append(text).append(kBreak);
  starts_.push_back(form_.size());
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
