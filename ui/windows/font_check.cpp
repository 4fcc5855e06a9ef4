/*
 * Asks Qt's font database for the families it lists under Japanese; one is enough, and the main
 * window shows the text when there are none.
 */
#include "font_check.h"

#include <QFontDatabase>
#include <QStringList>

namespace velodi::ui {

bool japanese_font_installed() { return !QFontDatabase::families(QFontDatabase::Japanese).isEmpty(); }

QString missing_japanese_font_text() {
  return QStringLiteral(
      "No installed font holds Japanese, so Japanese text is drawn as boxes. Install a Japanese font, "
      "for example Debian's package fonts-noto-cjk or fonts-ipafont-gothic, and start the program again.");
}

}  // namespace velodi::ui
