// Where file bytes meet widgets: a line or a setting is shown decoded by its own encoding (UTF-8
// when it is valid UTF-8, else code page 932 when it is valid code page 932, else UTF-8 with
// replacement marks, see room_text.h), and what the user types is taken as UTF-8, to be encoded
// into a room's encoding where a line is written.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "room_text.h"

namespace velodi::ui {

inline QString to_widget(std::string_view bytes) {
  const std::string text = screen_text(bytes);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A line of a room whose own encoding is room: a line that both encodings read is shown in it.
inline QString to_widget(std::string_view bytes, TextEncoding room) {
  const std::string text = screen_text(bytes, room);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Bytes decoded as encoding (screen_text_as).
inline QString to_widget_as(std::string_view bytes, TextEncoding encoding) {
  const std::string text = screen_text_as(bytes, encoding);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string from_widget(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

}  // namespace velodi::ui
