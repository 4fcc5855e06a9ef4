// Window tests run in one QApplication on the offscreen platform.
#include <QApplication>
#include <gtest/gtest.h>

#include "file_hold.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // No session bus: the windows never reach the desktop of the user running the tests (the
  // desktop tests have a bus of their own), and nothing notifies without one.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  velodi::ignore_file_size_signal();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
