/*
 * Copies the text in one pass over its UTF-16 units, with one switch deciding which of them break
 * a line.
 */
#include "input_line.h"

namespace velodi::ui {

namespace {

bool is_line_break(char16_t c) {
  switch (c) {
    case u'\n':
    case u'\r':
    case u'\0':
    case u'\v':
    case u'\f':
    case u'\x1c':
    case u'\x1d':
    case u'\x1e':
    case u'\x85':
    case u'\u2028':
    case u'\u2029':
      return true;
    default:
      return false;
  }
}

}  // namespace

QString as_one_line(const QString& text) {
  QString line;
  line.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (!is_line_break(c)) {
      line += text[i];
      continue;
    }
    line += QLatin1Char(' ');
    // "a\r\nb" gives "a b", but LF then CR is no pair and gives two spaces; the bound keeps a
    // final CR from reading past the end.
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) ++i;  // CR LF: one space
  }
  return line;
}

}  // namespace velodi::ui
