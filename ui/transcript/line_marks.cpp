#include "line_marks.h"

#include <QAction>
#include <QClipboard>
#include <QColor>
#include <QEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QStyleHints>
#include <QTextCharFormat>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <utility>

#include "link_opener.h"
#include "transcript_view.h"
#include "widget_text.h"

namespace velodi::ui {

namespace {

// The leave line's words after the handle name (room.h's leave_line).
constexpr const char* kLeaveWords = "さんが退室しました";

// The highlight of a line that names this copy: the view's base colour tinted with yellow, so
// that it stays apart from the selection's colour.
QColor named_line_colour(const QColor& base) {
  const QColor tint(255, 210, 0);
  constexpr double kTint = 0.3;
  return QColor::fromRgbF(static_cast<float>(base.redF() * (1 - kTint) + tint.redF() * kTint),
                          static_cast<float>(base.greenF() * (1 - kTint) + tint.greenF() * kTint),
                          static_cast<float>(base.blueF() * (1 - kTint) + tint.blueF() * kTint));
}

// The relative luminance of a colour and the contrast ratio of two, as WCAG 2 defines them.
double luminance(const QColor& c) {
  const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

constexpr double kReadableContrast = 4.5;

}  // namespace

QColor readable_link_colour(const QColor& link, const QColor& ground) {
  if (contrast(link, ground) >= kReadableContrast) return link;
  const QColor towards = luminance(ground) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
  QColor mixed = link;
  for (int step = 1; step <= 20; ++step) {
    const double t = step / 20.0;
    mixed = QColor::fromRgbF(static_cast<float>(link.redF() * (1 - t) + towards.redF() * t),
                             static_cast<float>(link.greenF() * (1 - t) + towards.greenF() * t),
                             static_cast<float>(link.blueF() * (1 - t) + towards.blueF() * t));
    if (contrast(mixed, ground) >= kReadableContrast) break;
  }
  return mixed;
}

LineMarks::LineMarks(TranscriptView* view) : QObject(view), view_(view) {
  view_->installEventFilter(this);
  view_->setMouseTracking(true);  // for the pointing hand over links
  connect(view_, &TranscriptView::context_menu_opening, this, &LineMarks::add_link_command);
  mark_lines();
}

void LineMarks::set_handle_name(const std::string& bytes) {
  const QString written = to_widget(bytes);
  if (written == written_) return;
  written_ = written;
  name_ = written.trimmed();
  mark_lines();
}

bool LineMarks::own_line(const QString& text) const {
  if (written_.isEmpty()) return false;
  return text.startsWith(written_ + QStringLiteral(" >")) || text == written_ + QString::fromUtf8(kLeaveWords);
}

bool LineMarks::names_me(const QString& text) const {
  return !name_.isEmpty() && !own_line(text) && !name_positions(text, name_).empty();
}

void LineMarks::mark_lines() {
  view_->set_line_formats([this](std::size_t, const QString& text) {
    QList<QTextLayout::FormatRange> formats;
    const QColor base = view_->palette().color(QPalette::Base);
    const bool named = names_me(text);
    // Links are drawn on the line's ground in a colour that stands out from it.
    const QColor ground = named ? named_line_colour(base) : base;
    if (named) {
      QTextLayout::FormatRange line;
      line.start = 0;
      line.length = static_cast<int>(text.size());
      line.format.setBackground(ground);
      formats.append(line);
      for (const int at : name_positions(text, name_)) {
        QTextLayout::FormatRange name;
        name.start = at;
        name.length = static_cast<int>(name_.size());
        name.format.setFontWeight(QFont::Bold);
        formats.append(name);
      }
    }
    for (const Link& link : find_links(text)) {
      QTextLayout::FormatRange range;
      range.start = link.start;
      range.length = link.length;
      range.format.setForeground(readable_link_colour(view_->palette().color(QPalette::Link), ground));
      range.format.setFontUnderline(true);
      // Drawn apart from the text around it, so that what it shows is the address it opens.
      range.format.setProperty(TranscriptView::kLeftToRightApart, true);
      formats.append(range);
    }
    return formats;
  });
}

std::optional<LineMarks::LineLink> LineMarks::link_at(QPoint point) const {
  const auto character = view_->character_at(point);
  if (!character) return std::nullopt;
  // Links are found in the line as laid out: in a long line, only the part before the mark.
  for (Link& link : find_links(view_->laid_out_text(character->line))) {
    if (character->column >= link.start && character->column < link.start + link.length) {
      return LineLink{character->line, std::move(link)};
    }
  }
  return std::nullopt;
}

QRect LineMarks::link_rect(const LineLink& link) const {
  QRect box;
  for (int column = link.link.start; column < link.link.start + link.link.length; ++column) {
    box |= view_->character_rect(TranscriptView::Place{link.line, column});
  }
  return box;
}

bool LineMarks::eventFilter(QObject* watched, QEvent* event) {
  if (watched != view_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseMove: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->buttons() == Qt::NoButton) {
        view_->setCursor(link_at(mouse->position().toPoint()) ? Qt::PointingHandCursor : Qt::IBeamCursor);
      }
      break;
    }
    case QEvent::MouseButtonPress: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        press_point_ = mouse->position().toPoint();
        pressed_link_ = link_at(press_point_);
      }
      break;
    }
    case QEvent::MouseButtonRelease: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton || !pressed_link_) break;
      const LineLink pressed = *std::exchange(pressed_link_, std::nullopt);
      // A click: the button let go where it went down, or anywhere on the same link with Ctrl.
      const QPoint point = mouse->position().toPoint();
      const bool control = mouse->modifiers().testFlag(Qt::ControlModifier);
      const bool still = (point - press_point_).manhattanLength() < QGuiApplication::styleHints()->startDragDistance();
      const auto released = link_at(point);
      const bool same_link = released && released->line == pressed.line && released->link.start == pressed.link.start;
      if (same_link && (still || control)) desktop::link_opener().open(link_address(pressed.link));
      break;
    }
    case QEvent::ToolTip: {
      // Over a link, the address a click opens, exactly as the desktop's handler gets it.
      const auto* help = static_cast<QHelpEvent*>(event);
      if (const auto link = link_at(help->pos())) {
        QToolTip::showText(help->globalPos(), link_address_text(link->link), view_, link_rect(*link));
      } else {
        QToolTip::hideText();
      }
      return true;
    }
    default:
      break;
  }
  return false;  // the view still selects as it always does
}

void LineMarks::add_link_command(QMenu* menu, QPoint at) {
  const auto link = link_at(at);
  if (!link) return;
  QAction* copy_link = menu->addAction(QStringLiteral("Copy Link"));
  connect(copy_link, &QAction::triggered, menu,
          [url = link_address_text(link->link)] { QGuiApplication::clipboard()->setText(url); });
  menu->addSeparator();
}

}  // namespace velodi::ui
