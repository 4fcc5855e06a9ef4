#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLatin1StringView>

#include "settings_dialog.h"
#include "about_box.h"
#include "transcript_accessible.h"
#include "transcript_view.h"

namespace velodi::ui {

namespace {

bool is_class(const QString& key, const QMetaObject& meta) { return key == QLatin1StringView(meta.className()); }

QAccessibleInterface* interface_for(const QString& key, QObject* object) {
  if (is_class(key, TranscriptView::staticMetaObject)) {
    return new TranscriptAccessible(static_cast<TranscriptView*>(object));
  }
  if (is_class(key, SettingsDialog::staticMetaObject) || is_class(key, AboutBox::staticMetaObject)) {
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Dialog);
  }
  return nullptr;
}

}  // namespace

void install_accessibility() { QAccessible::installFactory(interface_for); }

}  // namespace velodi::ui
