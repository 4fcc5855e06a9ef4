// The X11 tests run on an X server of their own: the program starts Xvfb (on a local socket
// only, at a display number the server picks itself), runs the windows on Qt's xcb platform
// there, and ends the server afterwards. There is no session bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "file_hold.h"

namespace {

bool listing_only(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}

// Starts Xvfb; answers its process and sets DISPLAY, or answers -1.
pid_t start_x_server() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const std::string fd = std::to_string(ready[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  if (pid < 0) return -1;
  std::string display;
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') display += c;
  ::close(ready[0]);
  if (display.empty()) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  setenv("DISPLAY", (":" + display).c_str(), 1);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  pid_t server = -1;
  if (listing_only(argc, argv)) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else {
    server = start_x_server();
    if (server < 0) {
      std::fprintf(stderr, "x11 tests: cannot start Xvfb (scripts/deps.sh installs it)\n");
      return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  velodi::ignore_file_size_signal();
  int result = 0;
  {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  if (server > 0) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  }
  return result;
}
