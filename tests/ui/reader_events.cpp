/*
 * Turns Qt's accessibility updates into plain records that a test can inspect afterwards.
 * Constructing a ReaderEvents publishes it through a shared pointer and installs a free function
 * as Qt's update handler. That function copies the details out of the event and appends them to
 * the published object's list, which of() filters by type.
 */
#include "reader_events.h"

#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

namespace velodi::test {

namespace {

// The handler is a plain function with no context argument, so it finds its target here; null
// drops the event.
ReaderEvents* recording = nullptr;

// Qt switches accessibility on through the platform when a reader asks; the offscreen platform
// has no bridge to a reader, so the test switches it on itself.
void set_active(bool active) { QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(active); }

void record(QAccessibleEvent* event) {
  if (recording == nullptr) return;
  ReaderEvent seen{event->type(), event->object(), QString(), -1, QString(), QString()};
  if (QAccessibleInterface* iface = event->accessibleInterface()) seen.name = iface->text(QAccessible::Name);
  switch (event->type()) {
    case QAccessible::TextInserted: {
      const auto* inserted = static_cast<QAccessibleTextInsertEvent*>(event);
      seen.position = inserted->changePosition();
      seen.inserted = inserted->textInserted();
      break;
    }
    case QAccessible::TextRemoved: {
      const auto* removed = static_cast<QAccessibleTextRemoveEvent*>(event);
      seen.position = removed->changePosition();
      seen.removed = removed->textRemoved();
      break;
    }
    // A replacement fills both strings: "ab" replaced by "xyz" at 4 records position 4, removed
    // "ab", inserted "xyz".
    case QAccessible::TextUpdated: {
      const auto* updated = static_cast<QAccessibleTextUpdateEvent*>(event);
      seen.position = updated->changePosition();
      seen.inserted = updated->textInserted();
      seen.removed = updated->textRemoved();
      break;
    }
    // Qt derives the selection event from the cursor event, so one cast serves both.
    case QAccessible::TextCaretMoved:
    case QAccessible::TextSelectionChanged:
      seen.position = static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition();
      break;
    default:
      break;
  }
  recording->events.push_back(seen);
}

}  // namespace

ReaderEvents::ReaderEvents() {
  recording = this;
  QAccessible::installUpdateHandler(record);
  set_active(true);
}

ReaderEvents::~ReaderEvents() {
  // Switched off while the handler is still installed, so events sent by this step are still
  // recorded.
  set_active(false);
  QAccessible::installUpdateHandler(nullptr);
  recording = nullptr;
}

std::vector<ReaderEvent> ReaderEvents::of(QAccessible::Event type) const {
  std::vector<ReaderEvent> found;
  for (const ReaderEvent& e : events) {
    if (e.type == type) found.push_back(e);
  }
  return found;
}

}  // namespace velodi::test
