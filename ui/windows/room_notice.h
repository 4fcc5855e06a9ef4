// The notice inside the main window: a strip over the bottom edge of the transcript that tells
// the user about the room (a share that cannot keep copies apart, a line of theirs found gone).
// It is no box: nothing waits for it, the refresh and the input go on, and each notice stays
// until the user closes it with its own close button. Each notice has a key of its own (the
// share of a room, the lines found gone): a notice for a key that is shown already replaces its
// text in place, so that no notice ever pushes out another. With no notice left the strip is
// hidden.
#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>
#include <vector>

namespace velodi::ui {

class RoomNotice : public QFrame {
  Q_OBJECT

 public:
  // Lays the strip over the bottom edge of over (the transcript), in over's parent, following
  // over's size and place.
  explicit RoomNotice(QWidget* over);

  // Shows text (plain text) as the notice of key: in place of that notice's text when it is
  // shown, else as one more notice, below those shown.
  void show_notice(const QString& key, const QString& text);
  // The notices shown, oldest first.
  QStringList texts() const;
  // Closes notice i (0 the oldest), as its close button does.
  void dismiss(int i);
  // Takes the notice of key away, when it is shown, as no longer true (the user did not close
  // it: no dismissed signal).
  void withdraw(const QString& key);

 signals:
  // The user closed the notice of key.
  void dismissed(const QString& key);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  void remove(int i);
  // The height the notices take at width.
  int wanted_height(int width);

  QWidget* over_;
  std::vector<QWidget*> rows_;  // one per notice: its text and its close button
  std::vector<QString> keys_;   // the key of each row
};

}  // namespace velodi::ui
