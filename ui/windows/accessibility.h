// What a screen reader is told of the windows beyond what Qt's own widgets tell it: the
// transcript as text (transcript_accessible.h), the lines that come as a notification
// (line_announcer.h), and the settings dialog and the About box as dialogs (they are windows of their own rather than Qt's dialog class, which Qt would take for
// plain panels).
#pragma once

namespace velodi::ui {

// Puts these interfaces in place with Qt's accessibility, before the windows are made (the
// application object made already).
//
// It also tells a reader of a line edit's focus before the line edit's caret: Qt tells the caret
// a line edit puts in place as it takes the focus (and the text that Tab selects) before it
// tells the focus, and Orca takes a caret that moves in a focused object for the focus gone
// there, so that the focus event that follows is no news and the line edit's name is never
// said. Its events go through an update handler of its own, on to the one installed before it
// (a test's) or to the platform's bridge to the reader; a second call puts that handler back in
// front of one installed since, and changes nothing else.
void install_accessibility();

}  // namespace velodi::ui
