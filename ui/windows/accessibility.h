// What a screen reader is told of the windows beyond what Qt's own widgets tell it: the
// transcript as text (transcript_accessible.h), and the settings dialog and the About box as
// dialogs (they are windows of their own rather than Qt's dialog class, which Qt would take for
// plain panels).
#pragma once

namespace velodi::ui {

// Puts these interfaces in place with Qt's accessibility, before the windows are made. A second
// call changes nothing.
void install_accessibility();

}  // namespace velodi::ui
