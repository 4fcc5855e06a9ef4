// The input line holds one line: what is sent from it can never become two lines of the chat
// file, whatever was pasted into it.
#pragma once

#include <QString>

namespace velodi::ui {

// The text with every line break made one space: CR, LF and the pair CR LF (one space for the
// pair), NUL (a load stops there), VT, FF, the separators 0x1C to 0x1E, NEL (U+0085) and the
// line and paragraph separators U+2028 and U+2029. Everything else stays as typed.
QString as_one_line(const QString& text);

}  // namespace velodi::ui
