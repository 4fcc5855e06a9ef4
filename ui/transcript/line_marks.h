// What the transcript marks in its lines beyond their text: web addresses, drawn as links that a
// click opens, and lines from other copies that name this copy's handle name, drawn
// highlighted.
//
// Only lines in sight are looked at, as the view lays them out. A link opens on a click that
// selects nothing (no drag) or on a Ctrl+click, through the desktop's link opener
// (desktop/link_opener.h); the right-click menu on one offers "Copy Link", and its tooltip
// shows the address a click opens (link_address_text). Nothing is opened but by a click. Each
// link is drawn as a left-to-right run apart from the text around it
// (TranscriptView::kLeftToRightApart), so that direction controls before or after it cannot
// reorder it into another address.
#pragma once

#include <QObject>
#include <QString>
#include <QPoint>
#include <QRect>
#include <cstddef>
#include <optional>
#include <string>

#include "text_match.h"

class QMenu;

class QColor;

namespace velodi::ui {

class TranscriptView;

// The colour to draw a link in on ground: link itself when it stands out from ground as text
// must (a contrast ratio of at least 4.5 to 1, as WCAG asks of text), else link mixed towards
// white on a dark ground or black on a light one, as little as gets it there. A dark theme's
// named line (its ground tinted yellow) and the usual blue link colour make such a pair.
QColor readable_link_colour(const QColor& link, const QColor& ground);

class LineMarks : public QObject {
  Q_OBJECT

 public:
  // Marks the lines of view, for a copy without a handle name until set_handle_name.
  explicit LineMarks(TranscriptView* view);

  // Takes this copy's handle name as set.dat holds it (bytes); when it changed, the lines in
  // sight are marked anew.
  void set_handle_name(const std::string& bytes);

  // The handle name as last taken, decoded, without the spaces around it: the word that lines
  // naming this copy hold.
  const QString& name() const { return name_; }
  // Whether a line's text is one this copy writes under its name, compared with the name as it
  // is written into lines (spaces around it included): its entries (name + " >") and its leave
  // line.
  bool own_line(const QString& text) const;
  // Whether a line's text is from another copy and names this copy (name_positions).
  bool names_me(const QString& text) const;

  // A link in a line of the view.
  struct LineLink {
    std::size_t line = 0;
    Link link;
  };
  // The link under a point of the view, if any.
  std::optional<LineLink> link_at(QPoint point) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void mark_lines();
  void add_link_command(QMenu* menu, QPoint at);
  // Where a link in sight stands in the view: its tooltip stays while the pointer is on it.
  QRect link_rect(const LineLink& link) const;

  TranscriptView* view_;
  QString written_;  // the handle name as this copy writes it into lines
  QString name_;     // and as a word of other lines
  // The link under the mouse when its button went down, and where that was.
  std::optional<LineLink> pressed_link_;
  QPoint press_point_;
};

}  // namespace velodi::ui
