#pragma once

#include <QIcon>
#include <QPixmap>
#include <QStringList>

// These are painted on demand, so they need a running QGuiApplication. Each is drawn at the
// device pixel ratio of the screen it is shown on, so that it is as sharp as the text there.

namespace velodi::ui {

// The picture shown in the About window: 300 x 200 pixels, a blue gradient
// with the program's description, name, version, the systems it runs on
// and the credits. Everything that matters lies within the left 297 columns
// and the top 199 rows, because the window shows it unscaled and cuts the
// rightmost columns. It is drawn with `scale` device pixels to each of its
// pixels (the screen's device pixel ratio) and carries that ratio.
QPixmap about_picture(qreal scale = 1);

// The texts the About picture shows, top to bottom, for a screen reader.
QStringList about_picture_texts();

// The face of the About window's OK button: 70 x 30 pixels, green "OK"
// lettering on a background that runs from dark to light, drawn at `scale`
// as the About picture is.
QPixmap ok_button_picture(qreal scale = 1);

// The OK button's face as an icon, drawn at the device pixel ratio of each use.
QIcon ok_button_icon();

// The program's icon: two overlapping speech bubbles, drawn at each size and
// device pixel ratio it is shown at (16, 32 and 48 pixels are its sizes).
QIcon program_icon();

// The program's icon drawn at one size, in pixels (for a launcher, say).
QPixmap program_icon_at(int size);

// The program's icon with a count of unread lines on it: a red badge in its lower right
// corner holding the number (99 and up as "99+"), drawn at each size of program_icon(). A
// count of 0 or less gives the icon as it is.
QIcon program_icon_with_count(int count);

}  // namespace velodi::ui
