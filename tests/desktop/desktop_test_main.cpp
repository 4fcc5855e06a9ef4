// The desktop tests run on a private session bus of their own: the program starts itself again
// under dbus-run-session, which starts a bus for it alone and ends it afterwards, so that no
// test reaches the user's desktop. The windows are on Qt's offscreen platform.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "file_hold.h"

namespace {

constexpr const char* kOnPrivateBus = "VELODI_TEST_PRIVATE_BUS";

bool listing_only(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kOnPrivateBus) == nullptr && !listing_only(argc, argv)) {
    setenv(kOnPrivateBus, "1", 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::perror("desktop tests: dbus-run-session (scripts/deps.sh installs it)");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  velodi::ignore_file_size_signal();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
