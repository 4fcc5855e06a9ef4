// Whether the windows' Japanese can be drawn: the menus and captions are English, but the boxes,
// the settings' group labels, the browse buttons and most rooms' lines are Japanese, which a
// system without a font that holds it draws as boxes.
#pragma once

#include <QString>

namespace velodi::ui {

// Whether an installed font holds Japanese (as the font configuration tells Qt, fontconfig's
// languages on Linux). Needs the application object.
bool japanese_font_installed();

// What the main window's notice says, once per run, when none is: in English, which every font
// holds, since Japanese would be drawn as the boxes it is about.
QString missing_japanese_font_text();

}  // namespace velodi::ui
