#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QEvent>
#include <QLatin1StringView>
#include <QLineEdit>
#include <QPointer>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include "settings_dialog.h"
#include "about_box.h"
#include "line_announcer.h"
#include "transcript_accessible.h"
#include "transcript_view.h"

namespace velodi::ui {

namespace {

bool is_class(const QString& key, const QMetaObject& meta) { return key == QLatin1StringView(meta.className()); }

QAccessibleInterface* interface_for(const QString& key, QObject* object) {
  if (is_class(key, TranscriptView::staticMetaObject)) {
    return new TranscriptAccessible(static_cast<TranscriptView*>(object));
  }
  if (is_class(key, LineAnnouncer::staticMetaObject)) {
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
  }
  if (is_class(key, SettingsDialog::staticMetaObject) || is_class(key, AboutBox::staticMetaObject)) {
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Dialog);
  }
  return nullptr;
}

// A line edit that takes the focus moves its caret (and, by Tab, selects its text) while Qt
// delivers the focus to it, before Qt tells a reader of the focus. Orca takes a caret that moves
// in a focused object for the focus gone there, without a word, and then hears the focus event
// as no news: a line edit reached by Tab was never said. So a line edit's caret and selection
// events are held from its focus-in until its focus event has been told, and then told as they
// stand. Every other event goes on as it comes.
QPointer<QLineEdit> taking_focus;
QAccessible::UpdateHandler next_handler = nullptr;  // an update handler installed before ours

void pass_on(QAccessibleEvent* event) {
  if (next_handler != nullptr) return next_handler(event);
  if (QPlatformAccessibility* bridge = QGuiApplicationPrivate::platformIntegration()->accessibility()) {
    bridge->notifyAccessibilityUpdate(event);
  }
}

void tell_held(QLineEdit* edit);

void in_reader_order(QAccessibleEvent* event) {
  QLineEdit* edit = taking_focus.data();
  if (edit == nullptr || event->object() != edit) return pass_on(event);
  switch (event->type()) {
    case QAccessible::TextCaretMoved:
    case QAccessible::TextSelectionChanged:
      return;  // told after the focus
    case QAccessible::Focus:
      pass_on(event);
      return tell_held(edit);
    default:
      return pass_on(event);
  }
}

// Tells the caret and selection of the line edit that was taking the focus, as they stand now,
// and holds them no longer.
void tell_held(QLineEdit* edit) {
  taking_focus.clear();
  if (edit->hasSelectedText()) {
    const int start = edit->selectionStart();
    QAccessibleTextSelectionEvent selection(edit, start, start + static_cast<int>(edit->selectedText().size()));
    selection.setCursorPosition(edit->cursorPosition());
    pass_on(&selection);
  } else {
    QAccessibleTextCursorEvent caret(edit, edit->cursorPosition());
    pass_on(&caret);
  }
}

// Marks a line edit as taking the focus as the focus-in reaches it, before the line edit's own
// handler moves its caret.
class FocusWatch final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The widget taking the focus (the window it is in gets a focus-in of its own).
    if (event->type() == QEvent::FocusIn && QAccessible::isActive() && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->hasFocus()) {
      auto* edit = qobject_cast<QLineEdit*>(watched);
      taking_focus = edit;
      // Qt tells the focus before the event loop runs again; a focus-in that is never told
      // (none of Qt's ways, but a widget's own) holds the caret no longer than that.
      if (edit != nullptr) {
        QMetaObject::invokeMethod(
            edit, [edit] { if (taking_focus.data() == edit) tell_held(edit); }, Qt::QueuedConnection);
      }
    }
    return false;
  }
};

}  // namespace

void install_accessibility() {
  static bool installed = false;
  if (!installed) {
    installed = true;
    QAccessible::installFactory(interface_for);
    QCoreApplication::instance()->installEventFilter(new FocusWatch(QCoreApplication::instance()));
  }
  const QAccessible::UpdateHandler before = QAccessible::installUpdateHandler(in_reader_order);
  if (before != in_reader_order) next_handler = before;
}

}  // namespace velodi::ui
