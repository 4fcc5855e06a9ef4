// The desktop of a Linux session, over the session bus: notifications through the freedesktop
// notification service (org.freedesktop.Notifications), the count through the launcher entry
// signal that docks listen to (com.canonical.Unity.LauncherEntry).
//
// Reaching the session bus is the one step Qt D-Bus does only while the caller waits (the
// connection and its authentication), so it is taken on a thread of its own; every call after
// it is asynchronous, its answer taken by a watcher on the window's thread. The signals are
// connected without a sender's name: naming the service would make Qt ask the bus for its
// owner and wait for the answer. So each signal is taken only from the connection that answered
// this copy's last Notify (the server's own), and only for the id that server gave: any other
// program on the bus can send these signals, and a faked click would raise the window and take
// the focus from the window the user is typing in. When the service changes hands (a server
// replaced by another), the new server's capabilities are asked again and the old id is
// forgotten; a watcher of the bus's owner-change signal tells, without a call that waits.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <thread>
#include <utility>

#include "desktop_alerts.h"
#include "notice_text.h"

namespace velodi::desktop::linux_session {

// The image-data hint: raw pixels, so that a copy not installed (whose icon is in no theme)
// still shows its icon.
struct ImageData {
  int width = 0;
  int height = 0;
  int row_bytes = 0;
  bool alpha = true;
  int bits_per_sample = 8;
  int channels = 4;
  QByteArray pixels;
};

QDBusArgument& operator<<(QDBusArgument& out, const ImageData& image) {
  out.beginStructure();
  out << image.width << image.height << image.row_bytes << image.alpha << image.bits_per_sample << image.channels
      << image.pixels;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, ImageData& image) {
  in.beginStructure();
  in >> image.width >> image.height >> image.row_bytes >> image.alpha >> image.bits_per_sample >> image.channels >>
      image.pixels;
  in.endStructure();
  return in;
}

}  // namespace velodi::desktop::linux_session

Q_DECLARE_METATYPE(velodi::desktop::linux_session::ImageData)

namespace velodi::desktop {

namespace {

using linux_session::ImageData;

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kLauncherInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
// The default action's key, and its label on servers that show one.
const QString kDefaultAction = QStringLiteral("default");
const QString kDefaultActionLabel = QStringLiteral("表示");

ImageData image_data(const QImage& icon) {
  const QImage rgba = icon.convertToFormat(QImage::Format_RGBA8888);
  ImageData image;
  image.width = rgba.width();
  image.height = rgba.height();
  image.row_bytes = static_cast<int>(rgba.bytesPerLine());
  image.pixels = QByteArray(reinterpret_cast<const char*>(rgba.constBits()), rgba.sizeInBytes());
  return image;
}

class SessionDesktop final : public DesktopAlerts, protected QDBusContext {
  Q_OBJECT

 public:
  explicit SessionDesktop(Identity identity) : identity_(std::move(identity)) {
    qDBusRegisterMetaType<ImageData>();
    app_uri_ = QStringLiteral("application://") + identity_.desktop_entry + QStringLiteral(".desktop");
    launcher_path_ = QStringLiteral("/com/canonical/unity/launcherentry/") +
                     QString(identity_.desktop_entry).replace(QLatin1Char('.'), QLatin1Char('_'))
                         .replace(QLatin1Char('-'), QLatin1Char('_'));
    connecting_ = std::thread([this] {
      const bool up = QDBusConnection::sessionBus().isConnected();
      // Queued to this object: dropped when it is gone by then (the destructor waits for the
      // thread first, so the event is posted before the object goes).
      QMetaObject::invokeMethod(this, [this, up] { bus_reached(up); }, Qt::QueuedConnection);
    });
  }

  ~SessionDesktop() override {
    // Waits for the connection only when it is still being made as the program ends.
    if (connecting_.joinable()) connecting_.join();
  }

  void notify(const Notice& notice) override {
    pending_ = notice;
    withdraw_on_answer_ = false;  // the new notice replaces the shown one anyway
    send_pending();
  }

  void withdraw() override {
    pending_.reset();
    if (calling_) {
      withdraw_on_answer_ = true;  // its id comes with the answer
    } else {
      close_shown();
    }
  }

  void set_count(int count) override {
    if (count == count_) return;
    count_ = count;
    send_count();
  }

 private slots:
  void on_action_invoked(uint id, const QString& key) {
    if (ours(id) && key == kDefaultAction) emit activated();
  }

  void on_closed(uint id, uint /*reason*/) {
    if (ours(id)) id_ = 0;  // closed by the user or the server: the next one is new
  }

  void on_activation_token(uint id, const QString& token) {
    if (!ours(id)) return;
    // A desktop that wants a token before it lets a window take the focus (Wayland's
    // activation) sends one just before the click's ActionInvoked. It is kept where Wayland
    // programs look for one; whether the window's activation uses it is up to Qt's platform
    // plugin (X11 needs none).
    if (!token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
  }

  void on_owner_changed(const QString& /*service*/, const QString& /*old_owner*/, const QString& /*new_owner*/) {
    // Another server (or none): what this copy knew of the last one no longer holds.
    capabilities_known_ = false;
    server_.clear();
    id_ = 0;
  }

 private:
  enum class Bus { reaching, up, absent };

  // Whether the signal being delivered is about this copy's notification, from its server.
  bool ours(uint id) const {
    return id != 0 && id == id_ && !server_.isEmpty() && calledFromDBus() && message().service() == server_;
  }

  void bus_reached(bool up) {
    if (connecting_.joinable()) connecting_.join();
    bus_ = up ? Bus::up : Bus::absent;
    if (!up) {
      pending_.reset();
      return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(on_action_invoked(uint, QString)));
    bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(on_closed(uint, uint)));
    bus.connect(QString(), kPath, kInterface, QStringLiteral("ActivationToken"), this,
                SLOT(on_activation_token(uint, QString)));
    auto* watcher = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &SessionDesktop::on_owner_changed);
    if (count_ != 0) send_count();
    send_pending();
  }

  // Sends the pending notice once the bus is up, the server's capabilities are known and no
  // Notify is under way (whose answer brings the id to replace).
  void send_pending() {
    if (bus_ != Bus::up || !pending_ || calling_) return;
    if (!capabilities_known_) return ask_capabilities();
    const Notice notice = *pending_;
    pending_.reset();
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    hints.insert(QStringLiteral("desktop-entry"), identity_.desktop_entry);
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(notice.urgent ? 2 : 1)));
    if (!identity_.icon.isNull()) hints.insert(QStringLiteral("image-data"), QVariant::fromValue(image_data(identity_.icon)));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << identity_.app_name << id_ << identity_.desktop_entry << notice.summary
         << markup_safe(notice.body) << QStringList{kDefaultAction, kDefaultActionLabel}
         << hints << -1;
    calling_ = true;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
      done->deleteLater();
      calling_ = false;
      const QDBusPendingReply<uint> reply = *done;
      if (reply.isValid()) {
        id_ = reply.value();
        server_ = reply.reply().service();  // the connection whose signals are the server's
      }  // an error (no server) leaves nothing shown
      if (withdraw_on_answer_) {
        withdraw_on_answer_ = false;
        close_shown();
      }
      send_pending();
    });
  }

  void ask_capabilities() {
    if (asking_) return;
    asking_ = true;
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
      done->deleteLater();
      asking_ = false;
      const QDBusPendingReply<QStringList> reply = *done;
      // Without an answer (no server yet) the notice is dropped, and the next one asks again, as
      // a server may be started later.
      if (!reply.isValid()) {
        pending_.reset();
        return;
      }
      capabilities_known_ = true;
      send_pending();
    });
  }

  void close_shown() {
    if (bus_ != Bus::up || id_ == 0) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << id_;
    id_ = 0;
    QDBusConnection::sessionBus().asyncCall(call);  // its answer is of no use
  }

  void send_count() {
    if (bus_ != Bus::up) return;
    QDBusMessage update = QDBusMessage::createSignal(launcher_path_, kLauncherInterface, QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), QVariant::fromValue(static_cast<qint64>(count_)));
    properties.insert(QStringLiteral("count-visible"), count_ > 0);
    update << app_uri_ << properties;
    QDBusConnection::sessionBus().send(update);
  }

  Identity identity_;
  QString app_uri_;
  QString launcher_path_;
  std::thread connecting_;
  Bus bus_ = Bus::reaching;
  std::optional<Notice> pending_;  // to send when the bus, the capabilities or an answer allow
  bool calling_ = false;           // a Notify is under way: the id it gives is not known yet
  bool withdraw_on_answer_ = false;
  bool asking_ = false;            // GetCapabilities is under way
  bool capabilities_known_ = false;
  QString server_;                 // the bus connection that answered the last Notify
  uint id_ = 0;                    // the notification shown; 0 for none
  int count_ = 0;
};

}  // namespace

std::unique_ptr<DesktopAlerts> session_desktop(Identity identity) {
  return std::make_unique<SessionDesktop>(std::move(identity));
}

}  // namespace velodi::desktop

#include "desktop_alerts_linux.moc"
