/*
 * Searches raw text bytes for a folded needle without decoding the text first. Each unit of the
 * needle becomes a list of byte forms, in UTF-8 and in code page 932, drawn from tables built once
 * and shared. One unit is the anchor: a filter on pairs of neighbouring bytes finds places where
 * it may stand, and the units before and after it are then compared byte by byte. A needle is made
 * first, may then be fitted to a text by choosing its rarest unit as anchor, and is then asked for
 * candidates. Bytes are compared without knowing where characters begin, so a candidate is not yet
 * a proven match.
 */
#include "needle_bytes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "room_text.h"
#include "text_match.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velodi::ui {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Encodes one code point: U+3042 becomes E3 81 82. A lone surrogate half must not come here, as it
// has no valid UTF-8; NeedleBytes::of turns those away first.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The code points of well-formed UTF-8 text.
std::vector<char32_t> code_points_of(std::string_view utf8) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The length comes from the lead byte alone, so a stray continuation byte would be read as a
    // lead of two: this relies on well-formed input. The inner loop's bound still keeps a cut-off
    // last character from reading past the end.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    points.push_back(c);
    i += length;
  }
  return points;
}

// What every needle's forms are made from, worked out once: which units fold to each unit, and
// the code page 932 codes of each character, as this program decodes them (room_text.h).
struct Tables {
  std::vector<char16_t> fold_of;                                 // each unit's fold
  std::unordered_map<char16_t, std::vector<char16_t>> folded_from;  // units folding to another unit
  // Several codes may decode to the same character, so all of them are kept as forms to look for.
  std::unordered_map<char32_t, std::vector<std::string>> cp932;     // the codes of each character
  std::unordered_set<char32_t> in_longer_code;  // characters a code decodes to along with others

  Tables() {
    // Every unit folded at once (folding is unit for unit); halves of a pair fold to themselves.
    QString units(0x10000, QChar());
    // Surrogate halves are put in as 0 while folding: side by side in this string, U+DBFF and
    // U+DC00 would read as a pair. The loop below gives them back as themselves.
    for (char32_t u = 0; u < 0x10000; ++u) units[u] = QChar(static_cast<char16_t>(u >= 0xD800 && u <= 0xDFFF ? 0 : u));
    fold_in_place(units);
    fold_of.resize(0x10000);
    for (char32_t u = 0; u < 0x10000; ++u) {
      const char16_t f = u >= 0xD800 && u <= 0xDFFF ? static_cast<char16_t>(u) : units[u].unicode();
      fold_of[u] = f;
      // Only units that change are listed here. One that folds to itself is found through fold_of,
      // so a lookup of what folds to a unit needs both tables.
      if (f != u) folded_from[f].push_back(static_cast<char16_t>(u));
    }
    // Every single byte, and every pair led by a byte that is no character alone; the codes of
    // one lead are decoded together.
    for (int lead = 0; lead < 0x100; ++lead) {
      const std::string single(1, static_cast<char>(lead));
      // A byte that is a character alone is not tried as a lead, so the pairs below it are left
      // out.
      if (is_cp932(single)) {
        add_codes({single});
        continue;
      }
      std::vector<std::string> codes;
      for (int trail = 0; trail < 0x100; ++trail) {
        std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
        if (is_cp932(pair)) codes.push_back(std::move(pair));
      }
      add_codes(codes);
    }
  }

  // Codes that are each a character of code page 932 alone, in order.
  void add_codes(const std::vector<std::string>& codes) {
    // The codes are joined and decoded in one call, which saves a call for each pair. An empty
    // list, from a lead with no valid pair, adds nothing.
    std::string all;
    for (const std::string& code : codes) all += code;
    const std::vector<char32_t> points = code_points_of(screen_text_as(all, TextEncoding::cp932));
    // With as many characters as codes, the k-th character is taken as that of the k-th code.
    if (points.size() == codes.size()) {
      for (std::size_t k = 0; k < codes.size(); ++k) cp932[points[k]].push_back(codes[k]);
      return;
    }
    // Some code is read as more than one character: each is decoded alone.
    for (const std::string& code : codes) {
      const std::vector<char32_t> alone = code_points_of(screen_text_as(code, TextEncoding::cp932));
      if (alone.size() == 1) {
        cp932[alone[0]].push_back(code);
      } else {
        // These characters have a code that cannot be listed as a form of one character alone. A
        // byte search could miss them there, so NeedleBytes::of refuses needles that hold them.
        in_longer_code.insert(alone.begin(), alone.end());
      }
    }
  }
};

// Built on the first call; the language makes that safe when several threads call at once, and
// afterwards the tables are only read.
const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

// Builds the tables ahead of time, so that the first needle does not wait for them.
void NeedleBytes::prepare() { tables(); }

// Gives no value when the needle cannot be searched for as bytes, and the caller must then search
// some other way. The needle must be folded already: if "A" folds to "a" and nothing folds to "A",
// a needle holding "A" ends with no forms and is refused.
std::optional<NeedleBytes> NeedleBytes::of(const QString& needle) {
  if (needle.isEmpty()) return std::nullopt;
  const Tables& t = tables();
  NeedleBytes result;
  for (qsizetype i = 0; i < needle.size(); ++i) {
    const QChar unit = needle[i];
    std::vector<char32_t> sources;
    if (unit.isHighSurrogate() && i + 1 < needle.size() && needle[i + 1].isLowSurrogate()) {
      // Halves of a pair fold to themselves: the character itself, and only it.
      sources.push_back(QChar::surrogateToUcs4(unit, needle[i + 1]));
      ++i;
    } else if (unit.isSurrogate()) {
      return std::nullopt;
    } else {
      const char16_t u = unit.unicode();
      if (t.fold_of[u] == u) sources.push_back(u);
      if (const auto more = t.folded_from.find(u); more != t.folded_from.end()) {
        sources.insert(sources.end(), more->second.begin(), more->second.end());
      }
    }
    std::vector<std::string> forms;
    for (const char32_t c : sources) {
      // U+FFFD is what decoders put for bytes they cannot read, so the bytes behind it cannot be
      // listed.
      if (c == 0xFFFD || t.in_longer_code.count(c) != 0) return std::nullopt;
      forms.push_back(utf8_of(c));
      if (const auto codes = t.cp932.find(c); codes != t.cp932.end()) {
        forms.insert(forms.end(), codes->second.begin(), codes->second.end());
      }
    }
    // The two encodings often agree, as for ASCII letters: "a" is the byte 61 in both and needs
    // comparing once.
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    for (const std::string& form : forms) {
      // The length 3 is given because the literal holds a NUL, at which a view made from the
      // pointer alone would end.
      if (form.find_first_of(std::string_view("\r\n\0", 3)) != kNone) return std::nullopt;
    }
    if (forms.empty()) return std::nullopt;
    result.forms_.push_back(std::move(forms));
  }
  // filter_ and anchor_ must speak of the same unit: next_candidate takes places from one and
  // forms from the other.
  result.filter_ = result.filter_for(0);
  return result;
}

// Collects the byte pairs that give away a form of this unit, then packs them into at most eight
// groups for the table lookups. Packing may let extra pairs through but never drops a listed one,
// so a scan can give false places but misses none.
NeedleBytes::Filter NeedleBytes::filter_for(std::size_t unit) const {
  Filter filter;
  std::vector<std::pair<unsigned char, int>> pairs;
  for (const std::string& form : forms_[unit]) {
    // For a form of two bytes or more, the offset must leave a byte after it, since the pair is
    // read from there.
    const std::size_t at = offset_in(form);
    const auto first = static_cast<unsigned char>(form[at]);
    filter.most_offset = std::max(filter.most_offset, at);
    if (form.size() >= 2) {
      pairs.emplace_back(first, static_cast<unsigned char>(form[at + 1]));
    } else if (unit + 1 < forms_.size()) {
      // A one-byte form borrows its second byte from the next unit: "a" followed by a unit with
      // the forms "b" and "B" gives the pairs ab and aB. The needle's last unit has no next one,
      // so any byte will do there.
      for (const std::string& next : forms_[unit + 1]) pairs.emplace_back(first, static_cast<unsigned char>(next[0]));
    } else {
      pairs.emplace_back(first, Filter::kAnyByte);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  // The groups, as the sets of half-byte values each lets through at each of the four halves
  // (one bit per value); a group lets through every pair its four sets make up.
  constexpr std::size_t kGroups = 8;
  using Halves = std::array<std::uint16_t, 4>;
  // The pair E3 81 has the halves 3, E, 1 and 8, and so sets bits 3, 14, 1 and 8 in the four sets.
  // A second byte that may be anything sets all sixteen bits in its two.
  const auto halves_of = [](unsigned char a, int b) {
    const auto bit = [](unsigned v) { return static_cast<std::uint16_t>(1u << v); };
    return b == Filter::kAnyByte ? Halves{bit(a & 0x0F), bit(a >> 4), 0xFFFF, 0xFFFF}
                                 : Halves{bit(a & 0x0F), bit(a >> 4), bit(static_cast<unsigned>(b) & 0x0F),
                                          bit(static_cast<unsigned>(b) >> 4)};
  };
  // The product of the set sizes is the number of pairs let through: 1 for a single pair, 256 when
  // the second byte is free.
  const auto let_through = [](const Halves& h) {
    std::size_t n = 1;
    for (const std::uint16_t set : h) n *= static_cast<std::size_t>(__builtin_popcount(set));
    return n;
  };
  std::vector<Halves> groups;
  for (const auto& [a, b] : pairs) {
    filter.pairs.push_back(Filter::Pair{a, b});
    const Halves own = halves_of(a, b);
    std::size_t best = groups.size();
    std::size_t best_more = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      Halves joined = groups[g];
      for (std::size_t k = 0; k < 4; ++k) joined[k] |= own[k];
      // How many more pairs the group would let through. To a group of E3 81 alone, adding E3 82
      // costs 1 (two low halves), while adding 82 A0 doubles all four sets and costs 15. Joining
      // only widens sets, so this cannot go below zero.
      const std::size_t more = let_through(joined) - let_through(groups[g]);
      if (best == groups.size() || more < best_more) {
        best = g;
        best_more = more;
      }
    }
    // A group of its own while there is one free, unless a group lets the pair through already.
    if (best == groups.size() || (best_more > 0 && groups.size() < kGroups)) {
      // Each group is one bit of a table byte, hence the limit of eight. Once they are used up, a
      // pair joins the group it widens least.
      groups.push_back(own);
    } else {
      for (std::size_t k = 0; k < 4; ++k) groups[best][k] |= own[k];
    }
  }
  std::array<unsigned char, 16>* const tables[] = {&filter.first_low, &filter.first_high, &filter.second_low,
                                                   &filter.second_high};
  // Turns the sets into lookup tables: bit g of entry v says that group g takes the half-byte v.
  // With E3 81 as group 0, bit 0 is set in first_low[3], first_high[14], second_low[1] and
  // second_high[8].
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t k = 0; k < 4; ++k) {
      for (unsigned v = 0; v < 16; ++v) {
        if (((static_cast<unsigned>(groups[g][k]) >> v) & 1u) == 0) continue;
        (*tables[k])[v] = static_cast<unsigned char>((*tables[k])[v] | (1u << g));
      }
    }
  }
  return filter;
}

#if defined(__x86_64__)
// Tests 32 places at a time and moves at along, so that the caller goes on where this stopped. It
// may be called only on a processor with AVX2, which scan checks.
template <typename Each>
__attribute__((target("avx2"))) std::size_t NeedleBytes::scan_wide(const Filter& filter, std::string_view text,
                                                                   std::size_t& at, std::size_t to, Each& each) {
  const char* const base = text.data();
  // The tables in both halves of a register: a shuffle looks up within each half.
  const __m256i first_low =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.first_low.data())));
  const __m256i first_high =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.first_high.data())));
  const __m256i second_low =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.second_low.data())));
  const __m256i second_high =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.second_high.data())));
  // There is no shift for single bytes: the 16-bit shift brings in bits of the neighbouring byte,
  // and this mask clears them. It also keeps lookup indexes within 0 to 15.
  const __m256i low_half = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  // 33 bytes are needed for 32 places, as the last place is tested with the byte after it.
  while (at < to && at + 33 <= text.size()) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at + 1));
    // Each byte's groups whose four halves it and the byte after it hold.
    const __m256i groups = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(first_low, _mm256_and_si256(here, low_half)),
                         _mm256_shuffle_epi8(first_high, _mm256_and_si256(_mm256_srli_epi16(here, 4), low_half))),
        _mm256_and_si256(_mm256_shuffle_epi8(second_low, _mm256_and_si256(next, low_half)),
                         _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi16(next, 4), low_half))));
    // A group's bit survives the ANDs only if all four halves allow it. Lanes left at zero compare
    // equal, so the inverted mask marks the places that passed.
    auto mask = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(groups, zero)));
    // Drops places at or past to: with 5 left, the mask keeps its lowest 5 bits. The test also
    // avoids a shift by 32, which is undefined.
    if (to - at < 32) mask &= (std::uint32_t{1} << (to - at)) - 1;
    // Takes the lowest set bit and clears it, so places come in rising order.
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (each(place)) return place;
    }
    at += 32;
  }
  return kNone;
}

// The same test with 16 places a step, for processors without AVX2 and for what scan_wide leaves.
// In a text of 60 bytes scanned whole, scan_wide takes places 0 to 31, this takes 32 to 47, and
// the plain loop in scan the rest.
template <typename Each>
__attribute__((target("ssse3"))) std::size_t NeedleBytes::scan_narrow(const Filter& filter, std::string_view text,
                                                                      std::size_t& at, std::size_t to, Each& each) {
  const char* const base = text.data();
  const __m128i first_low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.first_low.data()));
  const __m128i first_high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.first_high.data()));
  const __m128i second_low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.second_low.data()));
  const __m128i second_high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.second_high.data()));
  const __m128i low_half = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  while (at < to && at + 17 <= text.size()) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + 1));
    const __m128i groups =
        _mm_and_si128(_mm_and_si128(_mm_shuffle_epi8(first_low, _mm_and_si128(here, low_half)),
                                    _mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(here, 4), low_half))),
                      _mm_and_si128(_mm_shuffle_epi8(second_low, _mm_and_si128(next, low_half)),
                                    _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(next, 4), low_half))));
    // Inverting the int also sets the bits above the 16 lanes, so they are cut off.
    auto mask = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(groups, zero))) & 0xFFFFu;
    if (to - at < 16) mask &= (1u << (to - at)) - 1;
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (each(place)) return place;
    }
    at += 16;
  }
  return kNone;
}
#endif

// Hands each place in [from, to) that passes the filter to each, in rising order, until each
// returns true; that place is the result, or kNone. The wide steps may pass pairs that are not
// listed, so each has to compare the bytes itself where that matters.
template <typename Each>
std::size_t NeedleBytes::scan(const Filter& filter, std::string_view text, std::size_t from, std::size_t to,
                              Each each) {
  to = std::min(to, text.size());
  std::size_t at = from;
  const char* const base = text.data();
#if defined(__x86_64__)
  // The processor is asked once, and the answers are kept for later scans.
  static const bool wide = __builtin_cpu_supports("avx2");
  static const bool narrow = __builtin_cpu_supports("ssse3");
  if (wide) {
    if (const std::size_t place = scan_wide(filter, text, at, to, each); place != kNone) return place;
  }
  if (narrow) {
    if (const std::size_t place = scan_narrow(filter, text, at, to, each); place != kNone) return place;
  }
#endif
  // The last places (and every place, on a processor without those): each pair compared.
  for (; at < to; ++at) {
    for (const Filter::Pair& pair : filter.pairs) {
      if (static_cast<unsigned char>(base[at]) == pair.first &&
          (pair.second == Filter::kAnyByte ||
           (at + 1 < text.size() && static_cast<unsigned char>(base[at + 1]) == pair.second))) {
        if (each(at)) return at;
        // A place is handed over once, even if more than one pair fits it.
        break;
      }
    }
  }
  return kNone;
}

// Picks the unit whose filter stops least often in samples of the text, so that a scan spends
// little time on comparing. In a short text the samples overlap and count places repeatedly, but
// they do so for each unit alike.
void NeedleBytes::choose_anchor(std::string_view text) {
  // The newest lines, some from the middle and the oldest.
  constexpr std::size_t kStretch = 64 * 1024;
  const std::size_t middle = text.size() / 2 > kStretch / 2 ? text.size() / 2 - kStretch / 2 : 0;
  const std::size_t last = text.size() > kStretch ? text.size() - kStretch : 0;
  const std::string_view stretches[] = {text.substr(0, kStretch), text.substr(middle, kStretch), text.substr(last)};
  std::size_t best = kNone;
  for (std::size_t unit = 0; unit < forms_.size(); ++unit) {
    Filter filter = filter_for(unit);
    std::size_t places = 0;
    for (const std::string_view stretch : stretches) {
      scan(filter, stretch, 0, stretch.size(), [&](std::size_t) {
        ++places;
        // Returning false keeps the scan going, so the whole stretch is counted.
        return false;
      });
    }
    // Fewer pairs cost less to compare, where the stretches do not tell them apart.
    const std::size_t cost = places * 16 + filter.pairs.size();
    if (cost < best) {
      best = cost;
      anchor_ = unit;
      filter_ = std::move(filter);
    }
  }
}

// Whether the units before this one end exactly at end, walking back to the needle's start. Forms
// of a unit differ in length, so when one fits but the rest before it does not, the next form is
// tried. Neighbouring units may match in different encodings.
bool NeedleBytes::before_matches(std::string_view text, std::size_t end, std::size_t unit) const {
  if (unit == 0) return true;
  for (const std::string& form : forms_[unit - 1]) {
    if (end >= form.size() && text.compare(end - form.size(), form.size(), form) == 0 &&
        before_matches(text, end - form.size(), unit - 1)) {
      return true;
    }
  }
  return false;
}

// The same walk forwards, to the needle's end. begin must not lie past the text's end, or the
// subtraction would wrap; callers come here only after a form that ended within the text.
bool NeedleBytes::after_matches(std::string_view text, std::size_t begin, std::size_t unit) const {
  if (unit == forms_.size()) return true;
  for (const std::string& form : forms_[unit]) {
    if (text.size() - begin >= form.size() && text.compare(begin, form.size(), form) == 0 &&
        after_matches(text, begin + form.size(), unit + 1)) {
      return true;
    }
  }
  return false;
}

// from, to and the result are places where the anchor unit begins, not the needle: with a later
// unit as anchor, the needle starts before the place returned. kNone means no candidate in the
// range.
std::size_t NeedleBytes::next_candidate(std::string_view text, std::size_t from, std::size_t to) const {
  const std::vector<std::string>& anchors = forms_[anchor_];
  // A pair stands up to most_offset bytes into its form: the places of pairs run that far past
  // the starts looked for, and a start before from was looked for by the call before.
  to = std::min(to, text.size());
  std::size_t found = kNone;
  scan(filter_, text, from, std::min(text.size(), to + filter_.most_offset), [&](std::size_t place) {
    for (const std::string& form : anchors) {
      const std::size_t offset = offset_in(form);
      // With to at 100 and a pair one byte into its form, a form starting at 99 shows at place 100
      // and is kept, while one starting at 100 is left to a later call. The first test also keeps
      // place - offset from wrapping below zero.
      if (place < from + offset || place - offset >= to) continue;
      const std::size_t at = place - offset;
      // The anchor's own bytes are compared first, as the walks to both sides cost more.
      if (text.size() - at >= form.size() && text.compare(at, form.size(), form) == 0 &&
          before_matches(text, at, anchor_) && after_matches(text, at + form.size(), anchor_ + 1)) {
        found = at;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Counts LF bytes; a CR adds nothing, so CR LF is one break.
std::size_t NeedleBytes::count_breaks(std::string_view text) {
  const char* const base = text.data();
  const std::size_t size = text.size();
  std::size_t at = 0;
  std::size_t breaks = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (at + 16 <= size) {
    // Each byte lane counts up to 255 LFs, then the lanes are summed.
    __m128i lanes = _mm_setzero_si128();
    for (int k = 0; k < 255 && at + 16 <= size; ++k, at += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
      // A lane that equals LF compares to FF, which is -1, so subtracting it adds 1. At 256 a lane
      // would wrap to 0, hence the 255 rounds.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, lf));
    }
    // Sums each eight lanes into one half of the register, at most 8 * 255 = 2040, so the low 32
    // bits of each half hold the whole sum.
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    breaks += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
              static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  // Counts the bytes left over, fewer than 16 after the SSE2 loop, or the whole text without it.
  for (; at < size; ++at) breaks += base[at] == '\n' ? 1 : 0;
  return breaks;
}

}  // namespace velodi::ui
