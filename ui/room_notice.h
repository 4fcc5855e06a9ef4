// The notice inside the main window: a strip over the bottom edge of the transcript that tells
// the user about the room (a share that cannot keep copies apart, a line of theirs found gone).
// It is no box: nothing waits for it, the refresh and the input go on, and each notice stays
// until the user closes it with its own close button. With no notice left the strip is hidden.
#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>
#include <vector>

namespace velodi::ui {

class RoomNotice : public QFrame {
  Q_OBJECT

 public:
  // At most this many notices are shown, in at most two thirds of the transcript's height; a
  // new one beyond that pushes out the oldest.
  static constexpr int kMostShown = 4;

  // Lays the strip over the bottom edge of over (the transcript), in over's parent, following
  // over's size and place.
  explicit RoomNotice(QWidget* over);

  // Shows text (plain text) as one more notice, below those shown.
  void add(const QString& text);
  // The notices shown, oldest first.
  QStringList texts() const;
  // Closes notice i (0 the oldest), as its close button does.
  void dismiss(int i);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  void remove(int i);
  // The height the notices take at width.
  int wanted_height(int width);

  QWidget* over_;
  std::vector<QWidget*> rows_;  // one per notice: its text and its close button
};

}  // namespace velodi::ui
