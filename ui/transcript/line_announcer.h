// What a screen reader says of lines that come from other copies while the user is in the
// window: a reader speaks the text a program inserts into a text only when the user caused it
// (typing, pasting), so the transcript's own text-inserted event goes unsaid. A reader does say
// a notification as it is shown, wherever the focus is; this is one, with no pixels of its own,
// whose name is the lines that came.
//
// While the window is not the active one, the desktop's notification tells of the lines instead
// (unread_lines.h), and a reader says that one.
#pragma once

#include <QStringList>
#include <QWidget>

namespace velodi::ui {

class LineAnnouncer : public QWidget {
  Q_OBJECT

 public:
  // Sits in parent (the main window's client area), drawing nothing and taking no input.
  explicit LineAnnouncer(QWidget* parent);

  // A reader is told this many of the lines that came at once, the newest.
  static constexpr qsizetype kMostLinesSaid = 5;

  // Tells a running reader of count lines that came, newest (the first kMostLinesSaid of them, or
  // all when fewer) newest first, as one notification shown: its name is those lines, then how
  // many more came. With no reader running, nothing is made.
  void announce(const QStringList& newest, qsizetype count);
};

}  // namespace velodi::ui
