// A screen reader inside the test process: Qt's accessibility is switched on as a reader's
// first question switches it on, and every event the program sends is recorded.
#pragma once

#include <QAccessible>
#include <QString>
#include <vector>

namespace velodi::test {

struct ReaderEvent {
  QAccessible::Event type;
  QObject* object;          // null for an interface of its own (the mark for new lines)
  QString name;             // the name of what sent it, when it was sent
  int position = -1;        // of a text change, or the caret
  QString inserted;
  QString removed;
};

class ReaderEvents {
 public:
  // Turns accessibility on and records from now on; only one at a time.
  ReaderEvents();
  // Turns it off again.
  ~ReaderEvents();
  ReaderEvents(const ReaderEvents&) = delete;
  ReaderEvents& operator=(const ReaderEvents&) = delete;

  // The events of one type, in order; and all of them.
  std::vector<ReaderEvent> of(QAccessible::Event type) const;
  std::vector<ReaderEvent> events;
};

}  // namespace velodi::test
