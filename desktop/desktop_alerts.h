// What the program tells the desktop beyond its own windows: a notification of lines that came
// while the user looked elsewhere, and the count that docks and launchers show on the program's
// entry.
//
// The windows call notify, withdraw and set_count and hear activated(); how the desktop is
// reached (D-Bus on Linux) stays behind this interface. Nothing here ever waits for the
// desktop: every request is sent and its answer taken when it comes, so a slow or hung
// notification server cannot hold the window. A desktop that offers nothing (no session bus,
// no notification server, no dock) is no error: the requests then go nowhere and nothing is
// reported.
//
// At most one notification is shown at a time: each notify replaces the one shown before (it
// keeps its id), instead of stacking a new one.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <memory>

namespace velodi::desktop {

// How the program is known to the desktop.
struct Identity {
  QString app_name;       // the notifications' application name, e.g. "Velodi2"
  QString desktop_entry;  // the desktop entry's id, without ".desktop"; also the themed icon's name
  QImage icon;            // the program icon, sent with each notification for copies not installed
};

// One notification.
struct Notice {
  QString summary;
  QString body;          // plain text; escaped where the server reads markup
  bool urgent = false;   // shown as critical (it stays until the user acts on it, on most servers)
};

class DesktopAlerts : public QObject {
  Q_OBJECT

 public:
  ~DesktopAlerts() override = default;

  // Shows notice, replacing the notification shown before when the user has not closed it.
  virtual void notify(const Notice& notice) = 0;
  // Closes the notification shown, if any.
  virtual void withdraw() = 0;
  // The count shown on the program's entry in docks and launchers; 0 hides it.
  virtual void set_count(int count) = 0;

 signals:
  // The user clicked the notification (its default action).
  void activated();
};

// The desktop of this session: the freedesktop notification service and the launcher entry
// count over the session bus. The bus is reached in the background; until it is (or when it is
// not there), requests wait for it or go nowhere. Raises nothing.
std::unique_ptr<DesktopAlerts> session_desktop(Identity identity);

}  // namespace velodi::desktop
