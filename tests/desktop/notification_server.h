// A notification server for tests, on the private session bus the test runs on: it owns
// org.freedesktop.Notifications, records Notify and CloseNotification, hears the launcher
// entry's Update signals, and sends ActionInvoked when a test clicks a notification.
//
// It answers on a thread of its own with a connection of its own, so that it answers while
// the test's thread (the window's) runs or waits.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <vector>

namespace velodi::test {

// One Notify call as the server took it.
struct NotifyCall {
  QString app_name;
  uint replaces_id = 0;
  QString app_icon;
  QString summary;
  QString body;
  QStringList actions;
  QStringList hint_names;
  QString category;
  QString desktop_entry;
  int urgency = -1;
  uint id = 0;  // the id the server answered
};

// One launcher entry Update signal.
struct LauncherUpdate {
  QString app_uri;
  qint64 count = -1;
  bool count_visible = false;
};

class NotificationService;

class NotificationServer {
 public:
  // Starts the server and waits until it owns its name on the session bus. It tells its
  // capabilities as given; the connection's name tells two servers in one test apart.
  explicit NotificationServer(QStringList capabilities = {QStringLiteral("actions"), QStringLiteral("body")},
                              QString connection_name = QStringLiteral("velodi-test-notification-server"));
  ~NotificationServer();

  // Lets the name go, as a server that ends does, so that another can take it.
  void give_up_name();
  // How many times it was asked for its capabilities.
  int capability_asks() const;

  // What it has taken so far.
  std::vector<NotifyCall> notifications() const;
  std::vector<uint> closed() const;
  std::vector<LauncherUpdate> launcher_updates() const;
  // Sends ActionInvoked(id, "default"), as a click on the notification does.
  void click(uint id);

 private:
  friend class NotificationService;
  mutable std::mutex mutex_;
  std::vector<NotifyCall> notifications_;
  std::vector<uint> closed_;
  std::vector<LauncherUpdate> updates_;
  QStringList capabilities_;
  int capability_asks_ = 0;
  QThread thread_;
  NotificationService* service_ = nullptr;
  QString connection_name_;
};

// Sends a notification server's signal (ActionInvoked with the default action,
// NotificationClosed or ActivationToken, by name) about id from a connection of its own: as any
// other program on the session bus can.
void send_as_another_program(const QString& signal, uint id);

// Runs the event loop of this thread until done() holds or timeout_ms pass; answers done().
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000);

}  // namespace velodi::test
