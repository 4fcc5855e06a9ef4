// The transcript as a screen reader reads it: read-only text through Qt's text interface, and
// the mark for new lines as a button in it.
//
// The text is the lines as the view shows them (a long line is its beginning and its mark),
// joined by "\n". Every question is answered from the lines it is about: a line, a word or a
// few characters are decoded where they are asked for, and the characters before an offset
// are counted once and kept (shown_offsets.h), so that a room of a hundred megabytes is never
// put together as text, and nothing is made before a reader asks. A "line" for a reader is a
// line of the chat file, however it is wrapped on the screen.
//
// The view tells a running reader what changes: lines that came on top (a text-inserted event
// with their text, as a post arrives), the selection, the caret, and the mark's count. While
// no reader runs (QAccessible::isActive()), none of these events is built.
#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
#include <QString>
#include <cstddef>

#include "line_list.h"

namespace velodi::ui {

class TranscriptView;

class TranscriptAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  // The transcript's interface, made by the accessibility factory (accessibility.h) when a
  // reader first asks for it; the mark's interface is made with it.
  explicit TranscriptAccessible(TranscriptView* view);
  ~TranscriptAccessible() override;

  QAccessible::Role role() const override;
  QAccessible::State state() const override;
  // The one child is the mark for new lines, while it is shown.
  int childCount() const override;
  QAccessibleInterface* child(int index) const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  void* interface_cast(QAccessible::InterfaceType type) override;

  // The text interface. Offsets are characters of the text as shown; -1 stands for its end,
  // as Qt's bridges pass it. Boundaries: a character is a grapheme, words and sentences are
  // Qt's (QTextBoundaryFinder), a line or paragraph is a line of the chat file with its "\n";
  // NoBoundary is the whole text.
  void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
  int selectionCount() const override;
  void addSelection(int startOffset, int endOffset) override;
  void removeSelection(int selectionIndex) override;
  void setSelection(int selectionIndex, int startOffset, int endOffset) override;
  // The start of the selection, else the start of the line at the top of the view. Setting it
  // leaves an empty selection there and brings its line into sight.
  int cursorPosition() const override;
  void setCursorPosition(int position) override;
  QString text(int startOffset, int endOffset) const override;
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                           int* endOffset) const override;
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                          int* endOffset) const override;
  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                       int* endOffset) const override;
  int characterCount() const override;
  // In screen coordinates; empty for a character out of sight.
  QRect characterRect(int offset) const override;
  // -1 where no character is.
  int offsetAtPoint(const QPoint& point) const override;
  void scrollToSubstring(int startIndex, int endIndex) override;
  // The mark of a long line is italic; the rest has no attributes of its own.
  QString attributes(int offset, int* startOffset, int* endOffset) const override;

  TranscriptView* view() const;
  // The mark's interface, also while the mark is not shown (then it is not a child).
  QAccessibleInterface* mark() const;

 private:
  enum class Side { before, at, after };
  QString text_near(int offset, QAccessible::TextBoundaryType type, Side side, int* start, int* end) const;

  QAccessible::Id mark_id_ = 0;
};

// What the view tells a running reader; with none running, each returns at once.
// Lines came: on_top of them above the old lines, which stand unchanged, and maybe more
// below them. A text-inserted event for each of the two places, none for lines below that are
// all empty (the empty line a post adds at the end): a post is one event, its new lines.
void tell_lines_came(TranscriptView& view, std::size_t on_top, const LineList& old_lines);
// The lines changed otherwise (the first load, a reset): the old text removed and the new one
// inserted, when both are small enough to be sent; else only the caret is told, to be read
// again from there.
void tell_text_replaced(TranscriptView& view, const LineList& old_lines);
void tell_selection_changed(TranscriptView& view);
void tell_caret_moved(TranscriptView& view);
// The mark's count was `was` and is new_lines_above() now: the mark appeared, went, or its
// name changed.
void tell_mark_changed(TranscriptView& view, std::size_t was);

}  // namespace velodi::ui
