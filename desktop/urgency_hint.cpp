/*
 * Reads and changes one flag in a window's WM_HINTS property over Qt's own xcb connection. Both
 * public functions first resolve the window to a connection and id, and give up quietly when that
 * fails. Setting is a read, modify and write of the whole property, so the other fields survive.
 */
#include "urgency_hint.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velodi::desktop {

namespace {

// WM_HINTS is nine 32-bit fields, the first of them the flags (ICCCM 4.1.2.4).
constexpr std::size_t kHintFields = 9;
constexpr std::uint32_t kUrgencyHint = 1u << 8;

using Hints = std::array<std::uint32_t, kHintFields>;

// The connection belongs to Qt and must not be closed here.
struct X11Window {
  xcb_connection_t* connection = nullptr;
  xcb_window_t id = 0;
};

bool x11_window(QWindow* window, X11Window* out) {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  // The handle is checked before winId() is called, because winId() would create the native
  // window.
  if (x11 == nullptr || window == nullptr || window->handle() == nullptr) return false;
  out->connection = x11->connection();
  out->id = static_cast<xcb_window_t>(window->winId());
  return out->connection != nullptr;
}

// The window's WM_HINTS as they are, all zero when it has none.
Hints read_hints(const X11Window& w) {
  Hints hints{};
  const xcb_get_property_cookie_t cookie =
      xcb_get_property(w.connection, 0, w.id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, kHintFields);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(w.connection, cookie, nullptr);
  if (reply == nullptr) return hints;
  if (reply->format == 32) {
    // The length is in bytes: 36 gives nine fields, while a shorter property leaves the remaining
    // fields zero.
    const auto fields = std::min<std::size_t>(static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4, kHintFields);
    std::memcpy(hints.data(), xcb_get_property_value(reply), fields * 4);
  }
  // xcb allocates the reply with malloc and leaves freeing it to the caller.
  std::free(reply);
  return hints;
}

}  // namespace

void set_urgency_hint(QWindow* window, bool urgent) {
  X11Window w;
  if (!x11_window(window, &w)) return;
  Hints hints = read_hints(w);
  // Only bit 8 changes: flags of 3 become 259 when urgent, and 259 goes back to 3.
  const std::uint32_t flags = urgent ? hints[0] | kUrgencyHint : hints[0] & ~kUrgencyHint;
  if (flags == hints[0]) return;
  hints[0] = flags;
  xcb_change_property(w.connection, XCB_PROP_MODE_REPLACE, w.id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                      kHintFields, hints.data());
  // xcb buffers requests, so without the flush the change could wait unsent.
  xcb_flush(w.connection);
}

bool urgency_hint(QWindow* window) {
  X11Window w;
  if (!x11_window(window, &w)) return false;
  return (read_hints(w)[0] & kUrgencyHint) != 0;
}

}  // namespace velodi::desktop
