// The room session's tests run in one QCoreApplication: the session needs an event loop, and
// no window.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "file_hold.h"

int main(int argc, char** argv) {
  velodi::ignore_file_size_signal();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
