// box_reader: a Qt plugin that reads out the windows of a program started for a test and
// answers its boxes, so that the real program, as installed, runs on without a person.
//
// A program loads it when started with QT_PLUGIN_PATH naming a folder whose generic/ holds
// the plugin, and QT_QPA_GENERIC_PLUGINS=box_reader. It then writes one line to standard
// error for each window the program shows:
//
//   box: TEXT      a modal box (message or error box), TEXT its labels' texts joined by
//                  " | "; the box is then closed as its OK button would close it
//   window: TITLE  any other window, by its title
//   notice: TEXT   a notice of the main window's (the strip named RoomNotice), as it is shown
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGenericPlugin>
#include <QLabel>
#include <QStringList>
#include <QWidget>
#include <cstdio>

namespace {

void tell(const char* kind, const QString& text) {
  std::fprintf(stderr, "%s: %s\n", kind, text.toUtf8().constData());
  std::fflush(stderr);
}

class BoxReader : public QObject {
 public:
  BoxReader() { QCoreApplication::instance()->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
    if (const auto* label = qobject_cast<QLabel*>(watched); label != nullptr && in_notice(label)) {
      tell("notice", label->text());
      return false;
    }
    auto* window = static_cast<QWidget*>(watched);
    if (!window->isWindow()) return false;
    auto* dialog = qobject_cast<QDialog*>(window);
    if (dialog == nullptr || !dialog->isModal()) {
      tell("window", window->windowTitle());
      return false;
    }
    QStringList texts;
    for (const QLabel* label : dialog->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) texts << label->text();
    }
    tell("box", texts.join(QStringLiteral(" | ")));
    // Once the box's own event loop runs; dropped if the box is gone by then.
    QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
    return false;
  }

 private:
  static bool in_notice(const QWidget* widget) {
    for (const QWidget* w = widget->parentWidget(); w != nullptr; w = w->parentWidget()) {
      if (w->objectName() == QLatin1String("RoomNotice")) return true;
    }
    return false;
  }
};

}  // namespace

class BoxReaderPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "box_reader.json")

 public:
  QObject* create(const QString& key, const QString& /*options*/) override {
    if (key.compare(QStringLiteral("box_reader"), Qt::CaseInsensitive) != 0) return nullptr;
    return new BoxReader;  // the application deletes what its plugins made when it ends
  }
};

#include "box_reader.moc"
