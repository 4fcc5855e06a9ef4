#include "transcript_accessible.h"

#include <QAccessibleActionInterface>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QWidget>
#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "transcript_view.h"

namespace velodi::ui {

namespace {

// The most bytes of lines whose text goes into one event; a change larger than that (the first
// load of a large room) tells only where the caret is.
constexpr std::size_t kMostBytesTold = 1u << 20;

// Lines looked at on each side of a word or a sentence asked for, past lines without one.
constexpr std::size_t kReach = 8;

int to_int(long long value) { return static_cast<int>(std::clamp<long long>(value, -1, INT_MAX)); }

// The mark for new lines, as a button that goes to the top as a click on it does.
class NewLinesMarkAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  explicit NewLinesMarkAccessible(TranscriptView* view) : view_(view) {}

  bool isValid() const override { return !view_.isNull(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text type) const override {
    return type == QAccessible::Name && shown() ? view_->new_lines_mark() : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!shown()) return QRect();
    const QRect mark = view_->new_lines_mark_rect();
    return QRect(view_->mapToGlobal(mark.topLeft()), mark.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State state;
    state.invisible = !shown();
    state.offscreen = !shown();
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && shown()) view_->go_to_top();
  }
  QStringList keyBindingsForAction(const QString& name) const override {
    return name == pressAction() ? QStringList{QStringLiteral("Home")} : QStringList();
  }

 private:
  bool shown() const { return view_ && view_->new_lines_above() > 0; }

  QPointer<TranscriptView> view_;
};

bool item_edge(const QTextBoundaryFinder& finder) {
  return (finder.boundaryReasons() & (QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem)) != 0;
}

bool blank(const QString& line) { return line.trimmed().isEmpty(); }

// Lines around one, put together with their "\n": enough text to find the characters, words
// and sentences at, before and after an offset in that line.
struct Stretch {
  QString text;
  long long start = 0;  // the offset of its first character
};

Stretch stretch_around(const TranscriptView& view, std::size_t line, bool past_blank_lines) {
  const std::size_t count = view.lines().size();
  std::size_t first = line > 0 ? line - 1 : 0;
  std::size_t last = std::min(line + 1, count - 1);
  if (past_blank_lines) {
    while (first > 0 && line - first < kReach && blank(view.shown_text(first))) --first;
    while (last + 1 < count && last - line < kReach && blank(view.shown_text(last))) ++last;
  }
  Stretch stretch;
  stretch.start = view.offset_of({first, 0});
  for (std::size_t i = first; i <= last; ++i) {
    stretch.text += view.shown_text(i);
    if (i + 1 < count) stretch.text += QLatin1Char('\n');
  }
  return stretch;
}

// The item (grapheme, word or sentence) at, before or after a position of a text, as Qt's own
// text interfaces find it: the items are bounded by the finder's starts and ends of items.
std::pair<int, int> item_near(const QString& text, int position, QTextBoundaryFinder::BoundaryType type, int side) {
  const int length = static_cast<int>(text.size());
  QTextBoundaryFinder finder(type, text);
  // The first edge at or before `from`, or the start.
  const auto edge_at_or_before = [&](int from) {
    finder.setPosition(from);
    while (finder.position() > 0 && !item_edge(finder)) {
      if (finder.toPreviousBoundary() < 0) finder.setPosition(0);
    }
    return static_cast<int>(std::max<qsizetype>(0, finder.position()));
  };
  // The first edge after `from`, or the end.
  const auto edge_after = [&](int from) {
    finder.setPosition(from);
    for (;;) {
      const qsizetype next = finder.toNextBoundary();
      if (next < 0 || next >= length) return length;
      if (item_edge(finder)) return static_cast<int>(next);
    }
  };
  // The last edge before `from`, or the start.
  const auto edge_before = [&](int from) {
    finder.setPosition(from);
    for (;;) {
      const qsizetype previous = finder.toPreviousBoundary();
      if (previous <= 0) return 0;
      if (item_edge(finder)) return static_cast<int>(previous);
    }
  };
  if (side < 0) {
    const int end = edge_at_or_before(position);
    return {edge_before(end), end};
  }
  if (side == 0) {
    const int start = edge_at_or_before(position);
    return {start, edge_after(start)};
  }
  const int start = edge_after(position);
  return {start, edge_after(start)};
}

std::optional<QTextBoundaryFinder::BoundaryType> finder_type(QAccessible::TextBoundaryType type) {
  switch (type) {
    case QAccessible::CharBoundary:
      return QTextBoundaryFinder::Grapheme;
    case QAccessible::WordBoundary:
      return QTextBoundaryFinder::Word;
    case QAccessible::SentenceBoundary:
      return QTextBoundaryFinder::Sentence;
    default:
      return std::nullopt;
  }
}

QString joined(const TranscriptView& view, std::size_t from, std::size_t to) {
  QString text;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) text += QLatin1Char('\n');
    text += view.shown_text(i);
  }
  return text;
}

void send(QAccessibleEvent& event) { QAccessible::updateAccessibility(&event); }

}  // namespace

TranscriptAccessible::TranscriptAccessible(TranscriptView* view) : QAccessibleWidget(view, QAccessible::EditableText) {
  mark_id_ = QAccessible::registerAccessibleInterface(new NewLinesMarkAccessible(view));
}

TranscriptAccessible::~TranscriptAccessible() { QAccessible::deleteAccessibleInterface(mark_id_); }

TranscriptView* TranscriptAccessible::view() const { return static_cast<TranscriptView*>(widget()); }

QAccessibleInterface* TranscriptAccessible::mark() const { return QAccessible::accessibleInterface(mark_id_); }

QAccessible::Role TranscriptAccessible::role() const { return QAccessible::EditableText; }

QAccessible::State TranscriptAccessible::state() const {
  QAccessible::State state = QAccessibleWidget::state();
  state.readOnly = true;
  state.editable = false;
  state.multiLine = true;
  state.selectableText = true;
  return state;
}

int TranscriptAccessible::childCount() const { return view()->new_lines_above() > 0 ? 1 : 0; }

QAccessibleInterface* TranscriptAccessible::child(int index) const {
  return index == 0 && childCount() == 1 ? mark() : nullptr;
}

int TranscriptAccessible::indexOfChild(const QAccessibleInterface* child) const {
  return child != nullptr && child == mark() && childCount() == 1 ? 0 : -1;
}

QAccessibleInterface* TranscriptAccessible::childAt(int x, int y) const {
  QAccessibleInterface* const shown = child(0);
  return shown != nullptr && shown->rect().contains(x, y) ? shown : nullptr;
}

void* TranscriptAccessible::interface_cast(QAccessible::InterfaceType type) {
  if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
  return QAccessibleWidget::interface_cast(type);
}

void TranscriptAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
  *startOffset = 0;
  *endOffset = 0;
  const auto selected = view()->shown_selection();
  if (selectionIndex != 0 || !selected) return;
  *startOffset = to_int(view()->offset_of(selected->first));
  *endOffset = to_int(view()->offset_of(selected->second));
}

int TranscriptAccessible::selectionCount() const { return view()->shown_selection() ? 1 : 0; }

void TranscriptAccessible::addSelection(int startOffset, int endOffset) { setSelection(0, startOffset, endOffset); }

void TranscriptAccessible::removeSelection(int selectionIndex) {
  if (selectionIndex == 0) view()->clear_selection();
}

void TranscriptAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
  if (selectionIndex != 0) return;
  view()->select_shown(view()->place_at(startOffset), view()->place_at(endOffset));
}

int TranscriptAccessible::cursorPosition() const { return to_int(view()->offset_of(view()->caret())); }

void TranscriptAccessible::setCursorPosition(int position) {
  const TranscriptView::Place place = view()->place_at(position);
  view()->select_shown(place, place);
  view()->show_line(place.line);
}

QString TranscriptAccessible::text(int startOffset, int endOffset) const {
  TranscriptView* const v = view();
  const std::size_t count = v->lines().size();
  if (count == 0) return QString();
  const long long start = std::max(0, startOffset);
  const long long end = endOffset < 0 ? v->shown_size() : endOffset;
  if (end <= start) return QString();
  std::size_t line = v->place_at(start).line;
  long long line_start = v->offset_of({line, 0});
  QString text;
  for (; line < count && line_start < end; ++line) {
    QString shown = v->shown_text(line);
    if (line + 1 < count) shown += QLatin1Char('\n');
    const long long from = std::max(0LL, start - line_start);
    const long long to = std::min<long long>(end - line_start, shown.size());
    if (to > from) text += QStringView(shown).mid(from, to - from);
    line_start += shown.size();
  }
  return text;
}

int TranscriptAccessible::characterCount() const { return to_int(view()->shown_size()); }

QString TranscriptAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                               int* endOffset) const {
  return text_near(offset, boundaryType, Side::before, startOffset, endOffset);
}

QString TranscriptAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                              int* endOffset) const {
  return text_near(offset, boundaryType, Side::after, startOffset, endOffset);
}

QString TranscriptAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                           int* endOffset) const {
  return text_near(offset, boundaryType, Side::at, startOffset, endOffset);
}

QString TranscriptAccessible::text_near(int offset, QAccessible::TextBoundaryType type, Side side, int* start,
                                        int* end) const {
  TranscriptView* const v = view();
  const std::size_t count = v->lines().size();
  *start = -1;
  *end = -1;
  if (count == 0) return QString();
  long long at = offset;
  if (offset == -1) at = v->shown_size();
  if (offset == -2) at = v->offset_of(v->caret());
  if (at < 0) return QString();

  const TranscriptView::Place place = v->place_at(at);
  const long long line_start = v->offset_of({place.line, 0});
  const long long line_end = line_start + v->shown_length(place.line);  // before its "\n"
  const bool last_line = place.line + 1 == count;
  if (last_line && at > line_end) return QString();  // past the end
  const bool at_end = last_line && at == line_end;
  const auto found = [&](long long from, long long to, QString text) {
    *start = to_int(from);
    *end = to_int(to);
    return text;
  };
  const auto nothing = [&](long long where) { return found(where, where, QString()); };
  const auto whole_line = [&](std::size_t line) {
    const long long from = v->offset_of({line, 0});
    QString text = v->shown_text(line);
    if (line + 1 < count) text += QLatin1Char('\n');
    const long long to = from + text.size();
    return found(from, to, std::move(text));
  };

  if (type == QAccessible::NoBoundary) {
    const long long size = v->shown_size();
    return found(0, size, text(0, to_int(size)));
  }
  const auto finder = finder_type(type);
  if (!finder) {  // a line, or a paragraph: a line of the chat file
    if (side == Side::at) return whole_line(place.line);
    if (side == Side::before) return place.line > 0 ? whole_line(place.line - 1) : nothing(at);
    return last_line ? nothing(line_end) : whole_line(place.line + 1);
  }
  if ((side != Side::before && at_end) || (side == Side::before && at == 0)) return nothing(at);
  const Stretch stretch = stretch_around(*v, place.line, type != QAccessible::CharBoundary);
  const int side_number = side == Side::before ? -1 : side == Side::at ? 0 : 1;
  const auto [from, to] = item_near(stretch.text, static_cast<int>(at - stretch.start), *finder, side_number);
  return found(stretch.start + from, stretch.start + to, stretch.text.mid(from, to - from));
}

QRect TranscriptAccessible::characterRect(int offset) const {
  TranscriptView* const v = view();
  if (v->lines().empty() || offset < 0) return QRect();
  const QRect box = v->character_rect(v->place_at(offset));
  if (box.isEmpty()) return QRect();
  return QRect(v->mapToGlobal(box.topLeft()), box.size());
}

int TranscriptAccessible::offsetAtPoint(const QPoint& point) const {
  TranscriptView* const v = view();
  const auto place = v->character_at(v->mapFromGlobal(point));
  return place ? to_int(v->offset_of(*place)) : -1;
}

void TranscriptAccessible::scrollToSubstring(int startIndex, int /*endIndex*/) {
  if (!view()->lines().empty()) view()->show_line(view()->place_at(startIndex).line);
}

QString TranscriptAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
  TranscriptView* const v = view();
  *startOffset = -1;
  *endOffset = -1;
  if (v->lines().empty() || offset < 0) return QString();
  const TranscriptView::Place place = v->place_at(offset);
  const long long line_start = v->offset_of({place.line, 0});
  const int length = v->shown_length(place.line);
  const int mark = v->mark_column(place.line);
  const bool has_break = place.line + 1 < v->lines().size();
  if (mark >= 0 && place.column >= mark && place.column < length) {
    *startOffset = to_int(line_start + mark);
    *endOffset = to_int(line_start + length);
    return QStringLiteral("font-style:italic;");
  }
  // Plain text: the line up to its mark, or the line with its "\n"; the "\n" after a mark.
  const bool on_break = mark >= 0 && place.column >= length;
  *startOffset = to_int(line_start + (on_break ? length : 0));
  *endOffset = to_int(line_start + (mark >= 0 && !on_break ? mark : length + (has_break ? 1 : 0)));
  return QString();
}

void tell_lines_came(TranscriptView& view, std::size_t on_top, const LineList& old) {
  if (!QAccessible::isActive()) return;
  const LineList& lines = view.lines();
  // The old lines' text stands unchanged right after the lines on top, so where the lines below
  // them begin is known from the top alone: the index of the lines is not built to the end.
  const std::size_t old_lines = old.size();
  const std::size_t below_at = lines.start_of(on_top) + old.text().size();
  if (on_top > 0) {
    if (lines.start_of(on_top) > kMostBytesTold) return tell_caret_moved(view);
    QAccessibleTextInsertEvent event(&view, 0, joined(view, 0, on_top) + QLatin1Char('\n'));
    send(event);
  }
  // Lines below the old ones: after the old last line's "\n", which it did not have as the last
  // one. The empty line that every post and Exit adds at the end is not told: a reader would
  // announce it as a blank after the line that came, and it holds nothing to read.
  const std::size_t below = on_top + old_lines;
  if (below < lines.size() && below > 0) {
    const std::string_view below_text = lines.text().substr(std::min(below_at, lines.text().size()));
    if (below_text.size() > kMostBytesTold) return tell_caret_moved(view);
    bool only_empty = true;
    if (lines.items_are_lines()) {
      only_empty = below_text.find_first_not_of("\r\n") == std::string_view::npos;
    } else {
      for (std::size_t i = below; i < lines.size() && only_empty; ++i) only_empty = lines.item(i).empty();
    }
    if (only_empty) return;
    const long long at = view.offset_of({below, 0}) - 1;
    QAccessibleTextInsertEvent event(&view, to_int(at), QLatin1Char('\n') + joined(view, below, lines.size()));
    send(event);
  }
}

void tell_text_replaced(TranscriptView& view, const LineList& old_lines) {
  if (!QAccessible::isActive()) return;
  if (old_lines.text().size() > kMostBytesTold || view.lines().text().size() > kMostBytesTold) {
    return tell_caret_moved(view);
  }
  QString removed;
  for (std::size_t i = 0; i < old_lines.size(); ++i) {
    if (i > 0) removed += QLatin1Char('\n');
    removed += TranscriptView::shown_text_of(old_lines.item(i), view.room_encoding());
  }
  const QString inserted = joined(view, 0, view.lines().size());
  if (removed.isEmpty() && inserted.isEmpty()) return;
  if (removed.isEmpty()) {
    QAccessibleTextInsertEvent event(&view, 0, inserted);
    send(event);
  } else if (inserted.isEmpty()) {
    QAccessibleTextRemoveEvent event(&view, 0, removed);
    send(event);
  } else {
    QAccessibleTextUpdateEvent event(&view, 0, removed, inserted);
    send(event);
  }
}

void tell_selection_changed(TranscriptView& view) {
  if (!QAccessible::isActive()) return;
  const int caret = to_int(view.offset_of(view.caret()));
  const auto selected = view.shown_selection();
  QAccessibleTextSelectionEvent event(&view, selected ? to_int(view.offset_of(selected->first)) : caret,
                                      selected ? to_int(view.offset_of(selected->second)) : caret);
  event.setCursorPosition(caret);
  send(event);
}

void tell_caret_moved(TranscriptView& view) {
  if (!QAccessible::isActive()) return;
  QAccessibleTextCursorEvent event(&view, to_int(view.offset_of(view.caret())));
  send(event);
}

void tell_mark_changed(TranscriptView& view, std::size_t was) {
  if (!QAccessible::isActive()) return;
  auto* const transcript = dynamic_cast<TranscriptAccessible*>(QAccessible::queryAccessibleInterface(&view));
  if (transcript == nullptr) return;
  QAccessibleInterface* const mark = transcript->mark();
  const std::size_t now = view.new_lines_above();
  if (was == 0 && now > 0) {
    QAccessibleEvent created(mark, QAccessible::ObjectCreated);
    send(created);
    QAccessibleEvent shown(mark, QAccessible::ObjectShow);
    send(shown);
  } else if (now == 0) {
    QAccessibleEvent hidden(mark, QAccessible::ObjectHide);
    send(hidden);
    QAccessibleEvent gone(mark, QAccessible::ObjectDestroyed);
    send(gone);
  } else {
    QAccessibleEvent renamed(mark, QAccessible::NameChanged);
    send(renamed);
  }
}

}  // namespace velodi::ui
