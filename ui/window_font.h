// The font of every window: "ＭＳ Ｐゴシック" at 12 pixels, or the closest installed Japanese
// font where that one is missing.
#pragma once

#include <QFont>
#include <QStringList>

namespace velodi::ui {

inline QFont window_font() {
  QFont font;
  font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"),
                    QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans CJK JP"), QStringLiteral("VL PGothic"),
                    QStringLiteral("Takao PGothic"), QStringLiteral("sans-serif")});
  font.setPixelSize(12);
  return font;
}

}  // namespace velodi::ui
