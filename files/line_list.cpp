#include "line_list.h"

#include <cassert>
#include <cstring>

#include "errors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velodi {

namespace {

constexpr std::string_view kBreak = "\r\n";

bool is_stop(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// First CR, LF or NUL byte in [p, end), or end. This is the hot loop of every load, so it
// looks at sixteen bytes at a time where the processor allows.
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

}  // namespace

LineList LineList::from_bytes(std::string&& bytes) {
  LineList list;
  if (bytes.empty()) return list;

  const char* const base = bytes.data();
  const char* const end = base + bytes.size();
  const char* pos = base;
  // While every line so far ended in exactly CR LF, the bytes read are already the file form
  // and are kept as they are; the first other ending switches to building a new form.
  bool in_place = true;
  std::string rebuilt;
  list.starts_.clear();

  for (;;) {
    const char* stop = find_stop(pos, end);
    const bool crlf = stop + 1 < end && stop[0] == '\r' && stop[1] == '\n';
    if (in_place && !crlf) {
      in_place = false;
      rebuilt.assign(base, static_cast<std::size_t>(pos - base));
    }
    if (in_place) {
      list.starts_.push_back(static_cast<std::size_t>(pos - base));
    } else {
      list.starts_.push_back(rebuilt.size());
      rebuilt.append(pos, stop).append(kBreak);
    }
    pos = stop;
    if (pos != end && *pos == '\r') ++pos;
    if (pos != end && *pos == '\n') ++pos;
    if (pos == end || *pos == '\0') break;
  }

  if (in_place && pos == end) {
    list.form_ = std::move(bytes);
    bytes.clear();
  } else if (in_place) {
    list.form_.assign(base, pos);  // well-formed lines up to a NUL byte
  } else {
    list.form_ = std::move(rebuilt);
  }
  list.starts_.push_back(list.form_.size());
  return list;
}

std::string_view LineList::item(std::size_t i) const {
  assert(i < size());
  return std::string_view(form_).substr(starts_[i], starts_[i + 1] - starts_[i] - kBreak.size());
}

void LineList::add(std::string_view text) {
  form_.append(text).append(kBreak);
  starts_.push_back(form_.size());
}

std::string line(const LineList& list, long long i) {
  if (i < 0 || static_cast<unsigned long long>(i) >= list.size()) throw EStringListError(i);
  return std::string(list.item(static_cast<std::size_t>(i)));
}

}  // namespace velodi
