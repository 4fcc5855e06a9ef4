#include "line_list.h"

#include <cassert>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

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

// The buffer a list's text stands in, shared by the lists made from it. The stretch from
// taken_from to taken_to holds every text made in it; the bytes outside it are free, and a list
// made around the whole stretch takes some of them (the mutex guards the stretch). No byte
// inside the stretch is ever written again.
struct LineList::Block {
  Block(std::string b, std::size_t from, std::size_t to)
      : bytes(std::move(b)), base(bytes.data()), taken_from(from), taken_to(to) {}
  std::string bytes;
  char* base;  // bytes.data(), taken once, so that writers never call into the string
  std::mutex mutex;
  std::size_t taken_from;
  std::size_t taken_to;
};

// Where each item of a text begins, shared by the lists that stand on that text (a list and its
// copies), and built as far as any of them asks, on any thread. Its storage is reserved for
// every line at once, so that it never moves while another thread reads it: entries below ready
// are written for good and read without the mutex, which guards the building.
struct LineList::Index {
  // An index of a text of `lines` lines in storage's memory, only the first start known.
  Index(std::vector<std::size_t>&& storage, std::size_t lines) : starts(std::move(storage)) {
    starts.clear();
    starts.reserve(lines + 1);
    starts.push_back(0);
    base = starts.data();
  }
  // A copy of other's entries, with room for `lines` lines.
  Index(const Index& other, std::size_t lines) {
    const std::lock_guard lock(other.mutex);
    starts.reserve(std::max(lines + 1, other.starts.size()));
    starts = other.starts;
    base = starts.data();
    indexed_to = other.indexed_to;
    ready.store(starts.size(), std::memory_order_relaxed);
  }
  mutable std::mutex mutex;
  std::vector<std::size_t> starts;
  const std::size_t* base = nullptr;  // starts.data()
  std::atomic<std::size_t> ready{1};
  std::size_t indexed_to = 0;  // bytes of the text whose line starts are in starts
};

namespace {

// Whether text is the file form of its lines (or empty), once scan has looked at all of it.
bool is_file_form(std::string_view text, bool irregular) {
  return text.empty() || (!irregular && text.size() >= 2 && text.substr(text.size() - 2) == kBreak);
}

// The splitting rules as a machine that takes the bytes part by part, remembering between two
// parts where in a line it stands, and writes the file form of the lines (or only counts it).
// The form is never shorter than the bytes it is made of, so that it can be written over them:
// out may stand below the bytes handed in, never above.
class FormWriter {
 public:
  // Writes to out, at most limit bytes; without out it only counts.
  explicit FormWriter(char* out = nullptr, std::size_t limit = 0) : out_(out), limit_(limit) {}

  // Takes the next part; answers how many of its bytes were lines: all of them, unless a NUL
  // (where the rest begins) or the limit came first.
  std::size_t advance(std::string_view part) {
    const char* p = part.data();
    const char* const end = p + part.size();
    any_ = any_ || p != end;
    while (p != end && !stopped_) {
      if (state_ == State::after_cr) {
        state_ = State::line_start;
        if (*p == '\n') {
          ++p;
          continue;
        }
      }
      if (state_ == State::line_start) {
        // Empty lines ended by lone LFs, one after the other, as a file of them holds.
        const char* run = p;
        while (run != end && *run == '\n') ++run;
        p += end_lines(static_cast<std::size_t>(run - p));
        if (p == end) break;
        if (*p == '\0' || stopped_) {
          stopped_ = true;
          break;
        }
        state_ = State::in_line;
      }
      const char* const stop = find_stop(p, end);
      put(p, static_cast<std::size_t>(stop - p));
      p = stop;
      if (p == end || stopped_) break;
      const char c = *p;
      end_line();
      if (c == '\0') {
        stopped_ = true;
        break;
      }
      ++p;
      state_ = c == '\r' ? State::after_cr : State::line_start;
    }
    return static_cast<std::size_t>(p - part.data());
  }
  // The end of the bytes: a last line without its break gets one.
  void finish() {
    if (!stopped_ && any_ && state_ == State::in_line) end_line();
  }
  std::size_t size() const { return size_; }
  std::size_t lines() const { return lines_; }
  // Whether a NUL (or the limit) ended the lines.
  bool stopped() const { return stopped_; }

 private:
  enum class State { in_line, after_cr, line_start };
  void put(const char* p, std::size_t n) {
    if (out_ != nullptr) {
      if (size_ + n > limit_) {
        stopped_ = true;  // more than was counted: the bytes read again were not the same
        return;
      }
      std::memmove(out_ + size_, p, n);
    }
    size_ += n;
  }
  void end_line() { end_lines(1); }
  // Ends n lines, each with CR LF; answers how many it ended (fewer only at the limit).
  std::size_t end_lines(std::size_t n) {
    if (out_ != nullptr) {
      if (size_ + 2 * n > limit_) {
        stopped_ = true;
        n = (limit_ - size_) / 2;
      }
      char* to = out_ + size_;
      for (std::size_t i = 0; i < n; ++i, to += 2) {
        to[0] = '\r';
        to[1] = '\n';
      }
    }
    size_ += 2 * n;
    lines_ += n;
    return n;
  }

  char* out_;
  std::size_t limit_;
  State state_ = State::in_line;  // a text's first byte begins a line, even a NUL
  bool any_ = false;
  bool stopped_ = false;
  std::size_t size_ = 0;
  std::size_t lines_ = 0;
};

}  // namespace

LineList::LineList(const LineList& other)
    : block_(other.block_),
      text_(other.text_),
      rest_(other.rest_),
      rest_owner_(other.rest_owner_),
      count_(other.count_),
      items_hold_breaks_(other.items_hold_breaks_),
      last_with_text_(other.last_with_text_) {
  // The copy stands on the same text: it shares the index, as far as either has built it.
  index_ = other.index_;
}

LineList& LineList::operator=(const LineList& other) {
  if (this != &other) *this = LineList(other);
  return *this;
}

LineList LineList::from_bytes(std::string&& bytes) { return from_bytes(std::move(bytes), {}, FormScan()); }

LineList LineList::from_bytes(std::string&& bytes, std::vector<std::size_t>&& index, FormScan scan) {
  const std::size_t size = bytes.size();
  // Another form is made in new storage, so that the bytes stay as they were, unless making it
  // changes no byte of them (lines in the file form, then a NUL): the lines and the rest then
  // stand where they were read, held once.
  return from_read(std::move(bytes), 0, size, std::move(index), scan, {}, FormPlace::in_buffer_if_unchanged);
}

LineList LineList::taking_form(std::string&& buffer, std::size_t begin, std::size_t size, std::size_t count,
                               std::vector<std::size_t>&& index) {
  LineList list;
  if (size == 0) return list;
  list.block_ = std::make_shared<Block>(std::move(buffer), begin, begin + size);
  buffer.clear();
  list.text_ = std::string_view(list.block_->bytes).substr(begin, size);
  list.count_ = count;
  list.index_ = std::make_shared<Index>(std::move(index), count);
  return list;
}

namespace {

// Hands the writer the NUL that ended the lines, when one did, and the end of the bytes.
void finish_form(FormWriter* writer, bool ended_by_nul) {
  static constexpr char kNul = '\0';
  if (ended_by_nul) writer->advance(std::string_view(&kNul, 1));
  writer->finish();
}

}  // namespace

LineList LineList::from_read(std::string&& buffer, std::size_t begin, std::size_t size,
                             std::vector<std::size_t>&& index, FormScan scan, const ReadAgain& read_again) {
  return from_read(std::move(buffer), begin, size, std::move(index), scan, read_again, FormPlace::in_buffer);
}

LineList LineList::from_read(std::string&& buffer, std::size_t begin, std::size_t size,
                             std::vector<std::size_t>&& index, FormScan scan, const ReadAgain& read_again,
                             FormPlace place) {
  if (size == 0) return LineList();
  const std::string_view bytes = std::string_view(buffer).substr(begin, size);
  scan.advance(bytes);
  if (is_file_form(bytes, scan.irregular_)) {
    // The file form already: taken over, its lines counted, indexed when asked.
    return taking_form(std::move(buffer), begin, size, scan.breaks_, std::move(index));
  }

  // Other line ends (a lone CR or LF, LF CR, a NUL, no break at the end): the form's size is
  // counted first, and what follows a NUL is kept apart.
  FormWriter count;
  const std::size_t lines_end = count.advance(bytes);
  count.finish();
  const std::size_t form_size = count.size();
  const std::size_t rest_size = size - lines_end;
  const bool nul = rest_size > 0;
  const bool unchanged = nul && lines_end > 0 && form_size == lines_end;
  const bool in_place = place == FormPlace::in_buffer || (place == FormPlace::in_buffer_if_unchanged && unchanged);
  LineList list;
  if (in_place && begin + form_size + rest_size <= buffer.capacity()) {
    // In place: the bytes from the NUL on go right after where the form will stand, and stay
    // there as the rest (the form is never shorter than the lines' bytes, so they move up); the
    // lines' bytes go to the end of the form's place, and the form is written from the start of
    // it, never overtaking the bytes still to be read.
    if (buffer.size() < begin + form_size + rest_size) buffer.resize(begin + form_size + rest_size);
    char* const base = buffer.data() + begin;
    std::memmove(base + form_size, base + lines_end, rest_size);
    std::memmove(base + form_size - lines_end, base, lines_end);
    FormWriter writer(base, form_size);
    writer.advance(std::string_view(base + form_size - lines_end, lines_end));
    finish_form(&writer, nul);
    const std::size_t written = writer.size();
    list = taking_form(std::move(buffer), begin, written, writer.lines(), std::move(index));
    if (!nul) return list;
    if (list.block_ && written == form_size) {
      // The block's bytes after the text are taken by the rest: no lines are put there.
      list.block_->taken_to += rest_size;
      list.rest_ = std::string_view(list.block_->base + begin + form_size, rest_size);
      list.rest_owner_ = list.block_;
      return list;
    }
    // No lines (the file begins with its NUL), so no block took the buffer over: the rest is
    // copied out of it.
    const char* const rest_at = (list.block_ ? list.block_->base : buffer.data()) + begin + form_size;
    auto copy = std::make_shared<const std::string>(rest_at, rest_size);
    list.rest_ = *copy;
    list.rest_owner_ = std::move(copy);
    return list;
  }
  std::shared_ptr<const std::string> rest;
  if (nul) rest = std::make_shared<const std::string>(bytes.substr(lines_end));
  if (in_place && read_again) {
    // The bytes' storage goes before the form's is had, with the same room after the text.
    const std::size_t after = buffer.size() - begin - size;
    std::string().swap(buffer);
    std::string form(begin + form_size + after, '\0');
    FormWriter writer(form.data() + begin, form_size);
    std::size_t handed = 0;
    read_again([&](std::string_view part) {
      const std::size_t wanted = std::min(part.size(), lines_end - handed);
      handed += writer.advance(part.substr(0, wanted));
      return handed < lines_end && !writer.stopped();
    });
    finish_form(&writer, nul && handed == lines_end);
    list = taking_form(std::move(form), begin, writer.size(), writer.lines(), std::move(index));
  } else {
    std::string form(form_size, '\0');
    FormWriter writer(form.data(), form.size());
    writer.advance(bytes.substr(0, lines_end));
    finish_form(&writer, nul);
    list = taking_form(std::move(form), 0, writer.size(), writer.lines(), std::move(index));
  }
  if (rest) {
    list.rest_ = *rest;
    list.rest_owner_ = std::move(rest);
  }
  return list;
}

std::optional<LineList> LineList::around(const LineList& shown, std::string_view before, std::string_view after) {
  if (!shown.block_ || shown.items_hold_breaks_) return std::nullopt;
  FormScan top;
  top.advance(before);
  FormScan below;
  below.advance(after);
  if (!is_file_form(before, top.irregular_) || !is_file_form(after, below.irregular_)) return std::nullopt;

  Block& block = *shown.block_;
  const auto from = static_cast<std::size_t>(shown.text_.data() - block.base);
  const std::size_t to = from + shown.text_.size();
  {
    // Only the widest text in the buffer grows, into bytes no list has taken.
    const std::lock_guard lock(block.mutex);
    if (block.taken_from != from || block.taken_to != to || before.size() > from ||
        after.size() > block.bytes.size() - to) {
      return std::nullopt;
    }
    block.taken_from = from - before.size();
    block.taken_to = to + after.size();
  }
  std::memcpy(block.base + from - before.size(), before.data(), before.size());
  std::memcpy(block.base + to, after.data(), after.size());

  LineList list;
  list.block_ = shown.block_;
  list.text_ = std::string_view(block.base + from - before.size(), before.size() + shown.text_.size() + after.size());
  list.count_ = top.breaks_ + shown.count_ + below.breaks_;
  // Below the lines shown only lines without text came (a save adds an empty one there): the
  // last line with text is the one it was, moved down by the lines on top.
  if (shown.last_with_text_ && *shown.last_with_text_ && after.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    list.last_with_text_ = std::optional<std::size_t>(top.breaks_ + **shown.last_with_text_);
  }
  return list;
}

bool LineList::has_room_around() const {
  if (!block_ || items_hold_breaks_) return false;
  Block& block = *block_;
  const auto from = static_cast<std::size_t>(text_.data() - block.base);
  const std::size_t to = from + text_.size();
  const std::lock_guard lock(block.mutex);
  return block.taken_from == from && block.taken_to == to && from > 0 && to < block.bytes.size();
}

const std::size_t* LineList::starts_through(std::size_t i) const {
  assert(i <= count_);
  if (!index_) index_ = std::make_shared<Index>(std::vector<std::size_t>(), count_);
  Index& index = *index_;
  // Entries below ready are written for good: read without the lock.
  if (i < index.ready.load(std::memory_order_acquire)) return index.base;
  const std::lock_guard lock(index.mutex);
  while (i >= index.starts.size() && index.indexed_to < text_.size()) {
    const std::size_t to = std::min(text_.size(), index.indexed_to + kIndexStep);
    append_starts(text_, index.indexed_to, to, &index.starts);
    index.indexed_to = to;
  }
  assert(i < index.starts.size());  // the text has one LF per line
  assert(index.base == index.starts.data());  // within the storage reserved for every line
  index.ready.store(index.starts.size(), std::memory_order_release);
  return index.base;
}

std::string_view LineList::item(std::size_t i) const {
  assert(i < size());
  const std::size_t* s = starts_through(i + 1);
  return text_.substr(s[i], s[i + 1] - s[i] - kBreak.size());
}

void LineList::own_bytes() {
  if (block_ && block_.use_count() == 1 && text_.data() == block_->bytes.data() &&
      text_.size() == block_->bytes.size()) {
    return;
  }
  block_ = std::make_shared<Block>(std::string(text_), 0, text_.size());
  text_ = block_->bytes;
}

std::string_view LineList::bytes() const {
  if (rest_.empty()) return text_;
  if (text_.empty() || rest_.data() != text_.data() + text_.size()) return {};
  return std::string_view(text_.data(), text_.size() + rest_.size());
}

std::optional<std::size_t> LineList::last_item_with_text() const {
  if (last_with_text_) return *last_with_text_;
  std::optional<std::size_t> found;
  if (items_hold_breaks_) {
    // An added item may hold CR LF itself: the items are looked at one by one.
    for (std::size_t i = count_; i-- > 0;) {
      if (item(i).find_first_not_of(" \t") != std::string_view::npos) {
        found = i;
        break;
      }
    }
  } else {
    // Every item ends with its own CR LF and holds neither byte. Going back from the end over
    // spaces, tabs, CRs and LFs, every LF passed ends one item without text; the first other
    // byte stands in the item before those. Runs of empty lines are passed eight bytes at a time.
    static constexpr std::string_view kEmptyLines = "\r\n\r\n\r\n\r\n";
    std::size_t at = text_.size();
    std::size_t breaks = 0;
    while (at > 0) {
      if (at >= kEmptyLines.size() && text_.substr(at - kEmptyLines.size(), kEmptyLines.size()) == kEmptyLines) {
        at -= kEmptyLines.size();
        breaks += kEmptyLines.size() / 2;
        continue;
      }
      const char c = text_[at - 1];
      if (c == '\n') {
        ++breaks;
      } else if (c != '\r' && c != ' ' && c != '\t') {
        break;
      }
      --at;
    }
    if (at > 0) found = count_ - breaks;
  }
  last_with_text_ = found;
  return found;
}

void LineList::add(std::string_view text) {
  starts_through(count_);  // an added item may hold CR LF itself, so the index is built before it
  own_bytes();
  // The index grows past the storage reserved for it: no other list may be reading it.
  if (index_.use_count() > 1) index_ = std::make_shared<Index>(*index_, count_ + 1);
  Block& block = *block_;
  block.bytes.append(text).append(kBreak);
  block.base = block.bytes.data();
  block.taken_to = block.bytes.size();
  text_ = block.bytes;
  Index& index = *index_;
  index.starts.push_back(text_.size());
  index.base = index.starts.data();
  index.indexed_to = text_.size();
  index.ready.store(index.starts.size(), std::memory_order_release);
  ++count_;
  if (text.find_first_of("\r\n") != std::string_view::npos) items_hold_breaks_ = true;
  if (text.find_first_not_of(" \t") != std::string_view::npos) {
    last_with_text_ = std::optional<std::size_t>(count_ - 1);
  }  // else the last item with text is the one it was, when it was found
}

LineList::Storage LineList::release() {
  Storage storage;
  if (index_ && index_.use_count() == 1) storage.index = std::move(index_->starts);
  if (block_ && block_.use_count() == 1) storage.text = std::move(block_->bytes);
  *this = LineList();
  return storage;
}

std::string line(const LineList& list, long long i) {
  if (i < 0 || static_cast<unsigned long long>(i) >= list.size()) throw EStringListError(i);
  return std::string(list.item(static_cast<std::size_t>(i)));
}

}  // namespace velodi
