// The urgency hint in a window's WM_HINTS on X11: set and cleared by hand, keeping the rest of
// the hints, and by the main window as lines come while it is not active.
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ui_support.h"
#include "unread_lines.h"
#include "urgency_hint.h"

namespace velodi::test {
namespace {

// The window's WM_HINTS as the X server holds them, read here on a connection of the test's own.
std::array<std::uint32_t, 9> wm_hints(QWindow* window) {
  // Zeros stand for whatever the server does not give: with no property or no reply, the flags
  // read as 0.
  std::array<std::uint32_t, 9> hints{};
  xcb_connection_t* own = xcb_connect(nullptr, nullptr);
  const auto cookie = xcb_get_property(own, 0, static_cast<xcb_window_t>(window->winId()), XCB_ATOM_WM_HINTS,
                                       XCB_ATOM_WM_HINTS, 0, 9);
  if (xcb_get_property_reply_t* reply = xcb_get_property_reply(own, cookie, nullptr)) {
    // Nine 32-bit values make 36 bytes; the cap keeps the copy inside the array, and a shorter
    // property leaves the rest at zero.
    const auto length = std::min<std::size_t>(static_cast<std::size_t>(xcb_get_property_value_length(reply)), 36);
    std::memcpy(hints.data(), xcb_get_property_value(reply), length);
    std::free(reply);
  }
  xcb_disconnect(own);
  return hints;
}

// Bits of the flags, the first value of WM_HINTS. With only the input hint set the flags are 1;
// adding urgency makes 257, and clearing it must bring back 1.
constexpr std::uint32_t kUrgency = 1u << 8;
constexpr std::uint32_t kInputHint = 1u << 0;

TEST(UrgencyHint, IsSetAndClearedInWmHintsKeepingTheOthers) {
  ASSERT_NE(qGuiApp->nativeInterface<QNativeInterface::QX11Application>(), nullptr) << "runs on X11";
  QWidget window;
  window.show();
  // The native window has to exist before windowHandle() and its property can be read.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QWindow* handle = window.windowHandle();
  const std::uint32_t before = wm_hints(handle)[0];
  EXPECT_EQ(before & kUrgency, 0u);

  desktop::set_urgency_hint(handle, true);
  const auto set = wm_hints(handle);
  EXPECT_EQ(set[0], before | kUrgency) << "the input hint Qt wrote stays";
  EXPECT_TRUE(desktop::urgency_hint(handle));
  EXPECT_EQ(before & kInputHint, set[0] & kInputHint);

  desktop::set_urgency_hint(handle, false);
  EXPECT_EQ(wm_hints(handle)[0], before);
  EXPECT_FALSE(desktop::urgency_hint(handle));
}

// A QWidget that was never shown has no QWindow yet, so its handle is null and both functions have
// to accept that.
TEST(UrgencyHint, AWindowNotYetMadeIsLeftAlone) {
  QWidget window;
  desktop::set_urgency_hint(window.windowHandle(), true);  // no window: nothing happens
  EXPECT_EQ(window.windowHandle(), nullptr);
  EXPECT_FALSE(desktop::urgency_hint(nullptr));
}

class UrgentWindow : public ProgramTest {};

TEST_F(UrgentWindow, LinesWhileInactiveSetTheHintAndActivationClearsIt) {
  write_settings();
  write_room("A\r\n", "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  // This tick takes in the line the room starts with, so that only the one written later counts as
  // unread.
  tick(*window);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  QWidget other;
  other.show();
  other.activateWindow();
  // The new line may come only once the other window is really active; otherwise it could count as
  // read and set no hint.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));

  // New lines go on top with the old one kept below, so exactly one is new.
  write_bytes(chat(), "hana >hello\r\nA\r\n");
  tick(*window);
  EXPECT_EQ(window->unread_lines()->count(), 1);
  EXPECT_NE(wm_hints(window->windowHandle())[0] & kUrgency, 0u);
  EXPECT_TRUE(boxes_.messages.empty()) << "no session bus, and nothing said of it";
  EXPECT_TRUE(boxes_.errors.empty());

  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(wm_hints(window->windowHandle())[0] & kUrgency, 0u);
  EXPECT_EQ(window->unread_lines()->count(), 0);
}

}  // namespace
}  // namespace velodi::test
