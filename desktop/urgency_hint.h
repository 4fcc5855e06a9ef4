// The urgency hint of a top-level window on X11.
//
// Qt's QApplication::alert() asks the window manager for attention through the window's
// _NET_WM_STATE (_NET_WM_STATE_DEMANDS_ATTENTION) only. Window managers and panels that follow
// the older ICCCM rules look at the XUrgencyHint flag of WM_HINTS instead (many tiling window
// managers, i3's and dwm's bars among them), so it is set here as well, by hand, keeping the
// rest of the hints Qt wrote.
#pragma once

class QWindow;

namespace velodi::desktop {

// Sets or clears the XUrgencyHint flag in window's WM_HINTS when the program runs on X11 (the
// xcb platform) and the window has been created; elsewhere does nothing. Raises nothing.
void set_urgency_hint(QWindow* window, bool urgent);

// Whether window's WM_HINTS carry the XUrgencyHint flag; false where there is no X11 window.
bool urgency_hint(QWindow* window);

}  // namespace velodi::desktop
