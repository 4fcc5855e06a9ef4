// Where file bytes meet widgets: the bytes are shown decoded as UTF-8 (a sequence that is not
// valid UTF-8 shows as a replacement mark), and what the user types is written as UTF-8.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace velodi::ui {

inline QString to_widget(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

inline std::string from_widget(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

}  // namespace velodi::ui
