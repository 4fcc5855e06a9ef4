#include "text_match.h"

#include <QChar>
#include <array>
#include <utility>

namespace velodi::ui {

namespace {

char16_t fold_unit(char16_t u) {
  if (u < 0x80) return u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + 0x20) : u;
  if (u >= 0xFF01 && u <= 0xFF5E) return fold_unit(static_cast<char16_t>(u - 0xFEE0));  // full-width ASCII
  if (u == 0x3000) return u' ';                                                        // the ideographic space
  // Latin letters: Latin-1, Latin Extended-A and -B, and Latin Extended Additional; simple case
  // folding keeps one unit for one.
  if (u < 0x0250 || (u >= 0x1E00 && u < 0x1F00)) return QChar(u).toCaseFolded().unicode();
  return u;
}

// The code point that ends just before position at, or that starts at it.
char32_t code_point_before(QStringView text, qsizetype at) {
  const QChar low = text[at - 1];
  if (low.isLowSurrogate() && at >= 2 && text[at - 2].isHighSurrogate()) {
    return QChar::surrogateToUcs4(text[at - 2], low);
  }
  return low.unicode();
}

char32_t code_point_at(QStringView text, qsizetype at) {
  const QChar high = text[at];
  if (high.isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
    return QChar::surrogateToUcs4(high, text[at + 1]);
  }
  return high.unicode();
}

// A letter or digit that is not Japanese: two of them side by side are one word.
bool word_character(char32_t c) { return (QChar::isLetterOrNumber(c) || c == U'_') && !is_japanese(c); }

bool ascii_letter_or_digit(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

// The characters that set the direction of the text around them: the embeddings, overrides
// and isolates with their ends, and the marks (left-to-right, right-to-left, Arabic letter).
bool direction_control(char16_t u) {
  return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F || u == 0x061C;
}

// Whether c (a code point) may stand in a web address as this program finds them. Of ASCII,
// the printable characters but a few: a backslash never (a Japanese font draws it as ¥, and a
// browser reads it as /, so that the host drawn is not the host opened). Beyond ASCII, only
// where an IRI takes it (past the host, in the path, query and fragment) and only letters,
// digits and combining marks: Japanese words in a path are part of it, while Japanese
// punctuation and brackets (。、「」（）), spaces, symbols and every control, the direction
// controls among them (one inside an address would reorder what is drawn of it, so that it
// reads as another), end it as in a sentence.
bool address_character(char32_t c, bool beyond_ascii) {
  if (c <= 0xFFFF && direction_control(static_cast<char16_t>(c))) return false;
  if (c >= 0x80) {
    if (!beyond_ascii || c == 0xFFFD) return false;
    switch (QChar::category(c)) {
      case QChar::Letter_Uppercase: case QChar::Letter_Lowercase: case QChar::Letter_Titlecase:
      case QChar::Letter_Modifier: case QChar::Letter_Other:
      case QChar::Number_DecimalDigit: case QChar::Number_Letter: case QChar::Number_Other:
      case QChar::Mark_NonSpacing: case QChar::Mark_SpacingCombining:
        return true;
      default:
        return false;
    }
  }
  if (c <= 0x20 || c == 0x7F) return false;
  switch (c) {
    case U'<': case U'>': case U'"': case U'`': case U'{': case U'}': case U'|': case U'\\':
      return false;
    default:
      return true;
  }
}

bool starts_with_folded(QStringView text, qsizetype at, QStringView prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (qsizetype k = 0; k < prefix.size(); ++k) {
    if (fold_unit(text[at + k].unicode()) != prefix[k].unicode()) return false;
  }
  return true;
}

// The end of an address that runs from start to end, without the punctuation that ends the
// sentence around it.
qsizetype trimmed_end(QStringView text, qsizetype start, qsizetype end) {
  for (;;) {
    if (end <= start) return end;
    const char16_t last = text[end - 1].unicode();
    if (last == u'.' || last == u',' || last == u';' || last == u':' || last == u'!' || last == u'?' || last == u'\'') {
      --end;
      continue;
    }
    if (last == u')' || last == u']') {
      const char16_t open = last == u')' ? u'(' : u'[';
      const QStringView address = text.sliced(start, end - start);
      if (address.count(QChar(open)) < address.count(QChar(last))) {
        --end;
        continue;
      }
    }
    return end;
  }
}

}  // namespace

QString folded(QStringView text) {
  QString out = text.toString();
  fold_in_place(out);
  return out;
}

void fold_in_place(QString& text) {
  for (QChar& c : text) c = QChar(fold_unit(c.unicode()));
}

std::vector<int> match_positions(QStringView folded_text, QStringView needle) {
  std::vector<int> positions;
  if (needle.isEmpty()) return positions;
  for (qsizetype at = folded_text.indexOf(needle); at >= 0; at = folded_text.indexOf(needle, at + needle.size())) {
    positions.push_back(static_cast<int>(at));
  }
  return positions;
}

std::size_t match_count(QStringView folded_text, QStringView needle) {
  std::size_t count = 0;
  if (needle.isEmpty()) return count;
  for (qsizetype at = folded_text.indexOf(needle); at >= 0; at = folded_text.indexOf(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

bool is_japanese(char32_t c) {
  return (c >= 0x3005 && c <= 0x3007) ||   // 々 〆 〇
         c == 0x303B ||                    // 〻
         (c >= 0x3041 && c <= 0x30FF) ||   // hiragana, katakana, ー and the sound marks
         (c >= 0x31F0 && c <= 0x31FF) ||   // small katakana for Ainu
         (c >= 0x3400 && c <= 0x4DBF) ||   // kanji, extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||   // kanji
         (c >= 0xF900 && c <= 0xFAFF) ||   // compatibility kanji
         (c >= 0xFF66 && c <= 0xFF9F) ||   // half-width katakana
         (c >= 0x20000 && c <= 0x3FFFF);   // kanji, extension B and later
}

std::vector<int> name_positions(QStringView text, QStringView name) {
  std::vector<int> places;
  const QString needle = folded(name.trimmed());
  if (needle.isEmpty() || text.size() < needle.size()) return places;
  const QString haystack = folded(text);
  const bool word_at_start = word_character(code_point_at(needle, 0));
  const bool word_at_end = word_character(code_point_before(needle, needle.size()));
  for (const int at : match_positions(haystack, needle)) {
    const qsizetype end = at + needle.size();
    const bool apart_before = at == 0 || !word_at_start || !word_character(code_point_before(haystack, at));
    const bool apart_after = end == haystack.size() || !word_at_end || !word_character(code_point_at(haystack, end));
    if (apart_before && apart_after) places.push_back(at);
  }
  return places;
}

std::vector<Link> find_links(QStringView text) {
  struct Scheme {
    QStringView prefix;
    bool mail;
  };
  static const std::array<Scheme, 4> schemes{{{u"http://", false}, {u"https://", false}, {u"ftp://", false},
                                              {u"mailto:", true}}};
  std::vector<Link> links;
  qsizetype at = 0;
  while (at < text.size()) {
    const Scheme* found = nullptr;
    if (at == 0 || !ascii_letter_or_digit(text[at - 1])) {
      for (const Scheme& s : schemes) {
        if (starts_with_folded(text, at, s.prefix)) found = &s;
      }
    }
    if (found == nullptr) {
      ++at;
      continue;
    }
    const qsizetype after_scheme = at + found->prefix.size();
    // The host (and for mailto: the whole address) is ASCII; past it the characters of an IRI.
    qsizetype end = after_scheme;
    bool past_host = false;
    while (end < text.size()) {
      const char32_t c = code_point_at(text, end);
      if (!address_character(c, past_host)) break;
      if (!found->mail && (c == U'/' || c == U'?' || c == U'#')) past_host = true;
      end += QChar::requiresSurrogates(c) ? 2 : 1;
    }
    if (found->mail) {
      // Only the address: the headers after ? (attach=, body=, cc=) stay out of the link.
      const qsizetype headers = text.sliced(after_scheme, end - after_scheme).indexOf(QLatin1Char('?'));
      if (headers >= 0) end = after_scheme + headers;
    }
    end = trimmed_end(text, at, end);
    const QStringView rest = text.sliced(after_scheme, std::max<qsizetype>(0, end - after_scheme));
    const qsizetype mark = rest.indexOf(QLatin1Char('@'));
    bool whole = false;
    if (found->mail) {
      whole = mark > 0 && mark + 1 < rest.size();
    } else {
      // The host and port come before the first / ? or #; an @ among them puts a user name
      // (and perhaps a password) in front of the host.
      qsizetype host_end = 0;
      while (host_end < rest.size() && rest[host_end] != u'/' && rest[host_end] != u'?' && rest[host_end] != u'#') {
        ++host_end;
      }
      whole = host_end > 0 && (mark < 0 || mark >= host_end);
    }
    Link link{static_cast<int>(at), static_cast<int>(end - at), text.sliced(at, end - at).toString()};
    // An address the URL parser refuses (a port that is no number, a broken [IPv6]) would open
    // nothing: it is no link.
    if (!whole || !link_address(link).isValid()) {
      at = after_scheme;
      continue;
    }
    links.push_back(std::move(link));
    at = end;
  }
  return links;
}

QUrl link_address(const Link& link) { return QUrl(link.url, QUrl::TolerantMode); }

QString link_address_text(const Link& link) { return link_address(link).toString(QUrl::FullyEncoded); }

}  // namespace velodi::ui
