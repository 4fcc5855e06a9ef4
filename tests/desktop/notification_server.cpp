/*
 * Records D-Bus calls on the server's own thread and lets the test's thread read them, with one
 * mutex over the shared vectors. The accessors answer copies, so a test can keep a result while
 * more calls arrive. Signals go the other way: a click is queued onto the service's thread and
 * sent from the server's own connection. Tests act, then poll the records with wait_until.
 */
#include "notification_server.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <utility>

namespace velodi::test {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// The object the bus calls; it lives on the server's thread.
class NotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  NotificationService(NotificationServer* server, QDBusConnection bus) : server_(server), bus_(std::move(bus)) {}

 public slots:
  QStringList GetCapabilities() {
    const std::lock_guard lock(server_->mutex_);
    ++server_->capability_asks_;
    return server_->capabilities_;
  }

  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int /*expire_timeout*/) {
    // Urgency -1 means the hint was not sent, which keeps it apart from 0, low urgency. The id
    // stays 0 until it is set under the lock.
    NotifyCall call{app_name, replaces_id, app_icon, summary, body, actions, hints.keys(),
                    hints.value(QStringLiteral("category")).toString(),
                    hints.value(QStringLiteral("desktop-entry")).toString(),
                    hints.contains(QStringLiteral("urgency")) ? hints.value(QStringLiteral("urgency")).toInt() : -1, 0};
    const std::lock_guard lock(server_->mutex_);
    // A replacing call gets its own id back: Notify with 0 answers 1, Notify replacing 1 answers 1
    // again, and the next with 0 answers 2.
    call.id = replaces_id != 0 ? replaces_id : ++last_id_;
    server_->notifications_.push_back(call);
    return call.id;
  }

  void CloseNotification(uint id) {
    {
      // The id is recorded before the signal goes out, so whoever reacts to NotificationClosed
      // already finds it in closed(). The lock is not held while sending.
      const std::lock_guard lock(server_->mutex_);
      server_->closed_.push_back(id);
    }
    QDBusMessage closed = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("NotificationClosed"));
    closed << id << 3u;  // closed by a call to CloseNotification
    bus_.send(closed);
  }

  void invoke(uint id) {
    QDBusMessage invoked = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ActionInvoked"));
    invoked << id << QStringLiteral("default");
    bus_.send(invoked);
  }

  void on_update(const QString& app_uri, const QVariantMap& properties) {
    const std::lock_guard lock(server_->mutex_);
    server_->updates_.push_back(LauncherUpdate{app_uri, properties.value(QStringLiteral("count"), -1).toLongLong(),
                                               properties.value(QStringLiteral("count-visible")).toBool()});
  }

 private:
  NotificationServer* server_;
  QDBusConnection bus_;
  uint last_id_ = 0;
};

NotificationServer::NotificationServer(QStringList capabilities, QString connection_name)
    : capabilities_(std::move(capabilities)), connection_name_(std::move(connection_name)) {
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name_);
  if (!bus.isConnected()) qFatal("the test notification server finds no session bus");
  service_ = new NotificationService(this, bus);
  thread_.start();
  // Moved before it is registered, so that even the first call is delivered on thread_.
  service_->moveToThread(&thread_);
  bus.registerObject(kPath, service_, QDBusConnection::ExportAllSlots);
  bus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"),
              service_, SLOT(on_update(QString, QVariantMap)));
  // The name comes last: a program that sees it owned finds the object already answering. It must
  // be free, so a second server needs give_up_name() on the first.
  if (!bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
    qFatal("the test notification server cannot own its name");
  }
}

NotificationServer::~NotificationServer() {
  {
    // The scope drops this copy before disconnectFromBus below, as a connection closes only once
    // no QDBusConnection refers to it.
    QDBusConnection bus(connection_name_);
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    bus.unregisterObject(kPath);
  }
  // The service belongs to thread_, so its deletion is queued there, ahead of quit(). After wait()
  // nothing on that thread can touch the mutex or the vectors while they are destroyed.
  QMetaObject::invokeMethod(service_, &QObject::deleteLater);
  thread_.quit();
  thread_.wait();
  QDBusConnection::disconnectFromBus(connection_name_);
}

// Only the name goes; the object, the connection and the records stay, so a test can still check
// that nothing more arrived here.
void NotificationServer::give_up_name() {
  QDBusConnection(connection_name_).unregisterService(QStringLiteral("org.freedesktop.Notifications"));
}

int NotificationServer::capability_asks() const {
  const std::lock_guard lock(mutex_);
  return capability_asks_;
}

void send_as_another_program(const QString& signal, uint id) {
  const QString name = QStringLiteral("velodi-test-another-program");
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    QDBusMessage message = QDBusMessage::createSignal(kPath, kInterface, signal);
    message << id;
    if (signal == QStringLiteral("ActionInvoked")) message << QStringLiteral("default");
    // Reason 2 is a dismissal by the user, unlike the 3 that CloseNotification sends: for id 7 the
    // signal carries (7, 2).
    if (signal == QStringLiteral("NotificationClosed")) message << 2u;
    if (signal == QStringLiteral("ActivationToken")) message << QStringLiteral("faked-token");
    bus.send(message);
    // A call that comes back only after the bus has taken the signal.
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
  }
  QDBusConnection::disconnectFromBus(name);
}

std::vector<NotifyCall> NotificationServer::notifications() const {
  const std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<uint> NotificationServer::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<LauncherUpdate> NotificationServer::launcher_updates() const {
  const std::lock_guard lock(mutex_);
  return updates_;
}

// Returns before the signal is sent, so a test has to wait for its effect. The id is not checked,
// which lets a test click one that was never given out.
void NotificationServer::click(uint id) {
  QMetaObject::invokeMethod(service_, [this, id] { service_->invoke(id); });
}

// The condition is asked once more after the loop, so it must bear repeated calls, and one that
// comes true in the last round still counts. A condition that is always false simply runs events
// for timeout_ms.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < timeout_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

}  // namespace velodi::test

#include "notification_server.moc"
