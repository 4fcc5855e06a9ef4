// What every window shares: the font, the icon, and for the two small windows their fixed
// frame.
#pragma once

#include <QFont>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "pictures.h"

namespace velodi::ui {

// "ＭＳ Ｐゴシック" at 12 pixels, or the closest installed Japanese font where that one is missing.
inline QFont window_font() {
  QFont font;
  font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"),
                    QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans CJK JP"), QStringLiteral("VL PGothic"),
                    QStringLiteral("Takao PGothic"), QStringLiteral("sans-serif")});
  font.setPixelSize(12);
  return font;
}

// A window that cannot be resized and has only the system menu (with its close box) in its
// title bar; closing it hides it and never ends the program.
inline void set_up_fixed_window(QWidget* window, const QString& caption, QSize client_size) {
  window->setWindowTitle(caption);
  window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  window->setWindowIcon(program_icon());
  window->setFont(window_font());
  window->setFixedSize(client_size);
  window->setAttribute(Qt::WA_QuitOnClose, false);
}

}  // namespace velodi::ui
