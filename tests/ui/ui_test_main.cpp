// Window tests run in one QApplication on the offscreen platform.
#include <QApplication>
#include <gtest/gtest.h>

#include "file_hold.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  velodi::ignore_file_size_signal();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
