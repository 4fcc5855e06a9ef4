#include "transcript_view.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleHints>
#include <QStyleOptionFocusRect>
#include <QTextBoundaryFinder>
#include <QTextLine>
#include <QTextOption>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "room_text.h"
#include "shown_offsets.h"
#include "transcript_accessible.h"
#include "widget_text.h"

namespace velodi::ui {

namespace {

constexpr int kMargin = 3;                  // between the frame and the text
constexpr int kWheelStepPerRow = 40;        // one notch of the wheel (120) scrolls three rows
constexpr std::size_t kNotFound = kNotOnTop;

// A line of more bytes than this is laid out only up to here. Laying out a line without spaces
// costs about the square of its length; at this length it costs a few milliseconds, and the
// part shown already fills more than a screen.
constexpr std::size_t kLongLineBytes = 4096;

constexpr int kAutoscrollMs = 50;          // how often a drag past the edge scrolls
constexpr int kMostAutoscrollRows = 10;    // the fastest it scrolls, rows per step

std::size_t common_prefix(const LineList& a, const LineList& b) {
  const std::size_t most = std::min(a.size(), b.size());
  std::size_t n = 0;
  while (n < most && a.item(n) == b.item(n)) ++n;
  return n;
}

std::size_t common_suffix(const LineList& a, const LineList& b, std::size_t prefix) {
  const std::size_t most = std::min(a.size(), b.size()) - prefix;
  std::size_t n = 0;
  while (n < most && a.item(a.size() - 1 - n) == b.item(b.size() - 1 - n)) ++n;
  return n;
}

// Where a long line is cut and how it is decoded: at most kLongLineBytes, at the start of a
// character, so that the part shown decodes as the same characters as the whole line does.
// Only the part shown is looked at (a line valid in an encoding begins valid in it): the
// encoding that alone reads it, the room's when both do. The whole line, when it is copied, is
// decoded in the same encoding.
struct Cut {
  std::size_t at;
  TextEncoding encoding;
};

Cut cut_of(std::string_view line, TextEncoding room) {
  // UTF-8: step back over continuation bytes.
  std::size_t utf8_end = kLongLineBytes;
  for (int back = 0; back < 3 && utf8_end > 0 && (static_cast<unsigned char>(line[utf8_end]) & 0xC0) == 0x80; ++back) {
    --utf8_end;
  }
  // Code page 932: a byte may be a lead or a trail byte, so walk the characters from the start.
  std::size_t cp932_end = 0;
  for (;;) {
    const auto lead = static_cast<unsigned char>(line[cp932_end]);
    const std::size_t next = cp932_end + ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC) ? 2 : 1);
    if (next > kLongLineBytes) break;
    cp932_end = next;
  }
  const bool utf8 = is_utf8(line.substr(0, utf8_end));
  const bool cp932 = is_cp932(line.substr(0, cp932_end));
  const TextEncoding encoding = utf8 && cp932 ? room : cp932 ? TextEncoding::cp932 : TextEncoding::utf8;
  return {encoding == TextEncoding::cp932 ? cp932_end : utf8_end, encoding};
}

// The controls that set a run apart (TranscriptView::kLeftToRightApart): a left-to-right
// isolate and its end.
constexpr char16_t kLeftToRightIsolate = 0x2066;
constexpr char16_t kPopIsolate = 0x2069;

// The explicit direction controls: embeddings, overrides, isolates and their ends.
bool explicit_direction_control(char16_t u) { return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069); }
bool opens_direction(char16_t u) { return explicit_direction_control(u) && u != 0x202C && u != kPopIsolate; }

// Embeddings nest at most 125 levels deep, and each control that opens one goes up by two
// levels at most: past that depth an isolate opens nothing, and a run set apart would be
// reordered with the text around it after all. In a line with runs set apart that holds more
// of these controls than leave room for the isolates, every explicit control is drawn as a
// word joiner (no direction, no break, nothing drawn); no real text nests so deep.
constexpr int kMostDirectionOpenings = 60;

QString cut_mark(std::size_t line_bytes) {
  return QStringLiteral("…〔以下省略：全 %1 バイトの行〕").arg(static_cast<qulonglong>(line_bytes));
}

// The UTF-16 characters that bytes decode to as a widget shows them when they are well-formed
// UTF-8, by the rules is_utf8 (room_text.h) holds them to; nothing when they are not. One pass
// checks and counts: a character is one UTF-16 character, or two beyond the 16-bit range (four
// bytes), and a byte order mark at the start is dropped, as Qt's decoding drops it. Runs of
// ASCII are taken eight bytes at a time, so that counting a room of a hundred megabytes for a
// screen reader costs little more than reading it.
std::optional<int> utf16_length_of_utf8(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  long long length = 0;
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, b + i, 8);
      if ((word & kHighBits) == 0) {
        length += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      ++length;
      ++i;
      continue;
    }
    // The sequence's length, and the range of its second byte (no overlong forms, surrogates
    // or values above U+10FFFF); later bytes are 0x80 to 0xBF.
    std::size_t sequence = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      sequence = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      sequence = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      sequence = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return std::nullopt;
    }
    if (size - i < sequence || b[i + 1] < low || b[i + 1] > high) return std::nullopt;
    for (std::size_t k = 2; k < sequence; ++k) {
      if (b[i + k] < 0x80 || b[i + k] > 0xBF) return std::nullopt;
    }
    length += sequence == 4 ? 2 : 1;
    i += sequence;
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") --length;
  return static_cast<int>(length);
}

// The characters that bytes are shown as in a room of the given encoding, decoding only what is
// not shown as UTF-8 (in a UTF-8 room, every line that is valid UTF-8).
int decoded_length(std::string_view bytes, TextEncoding room) {
  const bool ascii = std::none_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
  if (room == TextEncoding::utf8 || ascii) {
    if (const auto length = utf16_length_of_utf8(bytes)) return *length;
  }
  return static_cast<int>(to_widget(bytes, room).size());
}

// A line as the view shows it: decoded, and for a long line its beginning and the mark, with
// the characters before the mark.
struct Shown {
  QString text;
  int cut_at = -1;
};

// The characters of a long line's beginning, before its mark.
int cut_length_of(std::string_view bytes, TextEncoding room) {
  const Cut cut = cut_of(bytes, room);
  if (cut.encoding == TextEncoding::utf8) return decoded_length(bytes.substr(0, cut.at), TextEncoding::utf8);
  return static_cast<int>(to_widget_as(bytes.substr(0, cut.at), cut.encoding).size());
}

// The characters of a line as the view shows it (shown_of(...).text.size()), from the bytes
// alone: it uses no view, so it may run on any thread.
int shown_length_of(std::string_view bytes, TextEncoding room) {
  if (bytes.size() > kLongLineBytes) return cut_length_of(bytes, room) + static_cast<int>(cut_mark(bytes.size()).size());
  return decoded_length(bytes, room);
}

// The characters of the lines in file-form bytes (each line ended by CR LF, none holding a CR or
// LF of its own), each with the "\n" that follows it as a reader reads it.
long long shown_chars_of_lines(std::string_view form, TextEncoding room) {
  long long chars = 0;
  for (std::size_t at = 0; at < form.size();) {
    const std::size_t lf = form.find('\n', at);
    if (lf == std::string_view::npos) break;  // not the file form: no line ends there
    chars += shown_length_of(form.substr(at, lf - at - 1), room) + 1;
    at = lf + 1;
  }
  return chars;
}

// A room larger than this is counted for a reader on a thread apart: counting it costs the
// window's thread about 3 ms a MiB, and a reader's first question would hold the window that
// long.
constexpr std::size_t kCountHereBytes = 4u << 20;

// Counts the lines of a list in order, on any thread: it holds a copy of the list (which shares
// its bytes), and walks the text from one line end to the next without indexing the lines,
// so that counting a room costs no line index beside the bytes.
ShownOffsets::CountLines count_lines_of(const LineList& lines, TextEncoding room) {
  struct Walk {
    LineList lines;
    TextEncoding room;
    std::size_t next = 0;  // the next line to count
    std::size_t at = 0;    // where it starts in the text, when the items are its lines
  };
  auto walk = std::make_shared<Walk>(Walk{lines, room});
  return [walk](std::size_t count) {
    Walk& w = *walk;
    long long chars = 0;
    if (w.lines.items_are_lines()) {
      const std::string_view text = w.lines.text();
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t lf = text.find('\n', w.at);
        if (lf == std::string_view::npos) break;  // past the last line: nothing more to count
        chars += shown_length_of(text.substr(w.at, lf - w.at - 1), w.room) + 1;
        w.at = lf + 1;
      }
    } else {
      for (std::size_t k = 0; k < count; ++k) chars += shown_length_of(w.lines.item(w.next + k), w.room) + 1;
    }
    w.next += count;
    return chars;
  };
}

Shown shown_of(std::string_view bytes, TextEncoding room) {
  if (bytes.size() <= kLongLineBytes) return Shown{to_widget(bytes, room), -1};
  const Cut cut = cut_of(bytes, room);
  Shown shown{to_widget_as(bytes.substr(0, cut.at), cut.encoding), 0};
  shown.cut_at = static_cast<int>(shown.text.size());
  shown.text += cut_mark(bytes.size());
  return shown;
}

// The primary selection, made only when another program asks for it: a selection of a large
// transcript would otherwise be turned into text at every drag.
class OfferedSelection final : public QMimeData {
 public:
  explicit OfferedSelection(const TranscriptView* view) : view_(view) {}
  QStringList formats() const override { return {QStringLiteral("text/plain")}; }
  bool hasFormat(const QString& mime_type) const override { return mime_type == QLatin1String("text/plain"); }

 protected:
  QVariant retrieveData(const QString& mime_type, QMetaType type) const override {
    if (!hasFormat(mime_type) || view_.isNull()) return {};
    const QString text = view_->offered_text();
    if (type.id() == QMetaType::QByteArray) return text.toUtf8();
    return text;
  }

 private:
  QPointer<const TranscriptView> view_;
};

}  // namespace

TranscriptView::TranscriptView(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
  setFocusPolicy(Qt::StrongFocus);  // first in the tab order of the main window
  setCursor(Qt::IBeamCursor);

  autoscroll_ = new QTimer(this);
  autoscroll_->setInterval(kAutoscrollMs);
  connect(autoscroll_, &QTimer::timeout, this, &TranscriptView::autoscroll);

  copy_action_ = new QAction(QStringLiteral("Copy"), this);
  copy_action_->setShortcut(QKeySequence::Copy);
  copy_action_->setShortcutVisibleInContextMenu(true);
  connect(copy_action_, &QAction::triggered, this, [this] { copy(); });
  select_all_action_ = new QAction(QStringLiteral("Select All"), this);
  select_all_action_->setShortcut(QKeySequence::SelectAll);
  select_all_action_->setShortcutVisibleInContextMenu(true);
  connect(select_all_action_, &QAction::triggered, this, &TranscriptView::select_all);
}

TranscriptView::~TranscriptView() = default;

QString TranscriptView::line_text(std::size_t i) const { return whole_text(lines_.item(i), room_encoding_); }

QString TranscriptView::whole_text(std::string_view bytes, TextEncoding room) {
  if (bytes.size() > kLongLineBytes) return to_widget_as(bytes, cut_of(bytes, room).encoding);
  return to_widget(bytes, room);
}

void TranscriptView::set_room_encoding(TextEncoding room) {
  if (room == room_encoding_) return;
  room_encoding_ = room;
  // Lines that both encodings read are decoded anew, and a reader's offsets counted anew.
  layouts_.clear();
  offsets_.reset();
  update();
}

QString TranscriptView::laid_out_text(std::size_t i) const { return laid_out(i).text; }

bool TranscriptView::is_cut(std::size_t i) const { return lines_.item(i).size() > kLongLineBytes; }

bool TranscriptView::show_lines(LineList lines, LineList* replaced, const Placement* placed) {
  const bool same_bytes = lines.text().data() == lines_.text().data() && lines.text().size() == lines_.text().size();
  if (same_bytes || lines.text() == lines_.text()) {
    if (replaced != nullptr) *replaced = std::move(lines);
    return false;
  }

  // Work out where the old lines went.
  kept_front_ = 0;
  old_tail_ = 0;
  tail_shift_ = 0;
  const bool placed_ahead = placed != nullptr && placed->shown == shown_serial_;
  const std::size_t top = !placed_ahead ? lines_on_top(lines_, lines) : placed->found ? placed->on_top : kNotFound;
  if (top != kNotFound) {
    tail_shift_ = static_cast<long long>(top);  // a post: every old line moved down by the lines on top
  } else if (!lines_.empty() && !lines.empty()) {
    kept_front_ = common_prefix(lines_, lines);
    old_tail_ = lines_.size() - common_suffix(lines_, lines, kept_front_);
    tail_shift_ = static_cast<long long>(lines.size()) - static_cast<long long>(lines_.size());
  } else {
    old_tail_ = lines_.size();  // nothing to follow
  }

  if (!at_top()) {
    const std::size_t old_top = top_line_;
    if (const auto moved = moved_line(top_line_)) {
      top_line_ = *moved;
    } else {
      top_line_ = kept_front_;
      top_row_ = 0;
    }
    if (top_line_ > old_top) new_above_ += top_line_ - old_top;  // lines came above the view
  }
  const bool had_selection = selection_.has_value();
  follow(selection_);
  follow(offered_);

  carry_layouts();
  std::swap(lines_, lines);
  ++shown_serial_;
  if (top_line_ >= lines_.size()) {
    top_line_ = lines_.empty() ? 0 : lines_.size() - 1;
    top_row_ = 0;
  }
  // Row 0 is in every line: only a later row needs the line laid out to be checked.
  if (!lines_.empty() && top_row_ > 0 && top_row_ >= rows_of(top_line_)) top_row_ = 0;
  lines_changed(lines, top);
  if (replaced != nullptr) *replaced = std::move(lines);
  if (had_selection && !selection_) selection_changed();
  moved();
  return true;
}

void TranscriptView::lines_changed(const LineList& old_lines, std::size_t on_top) {
  if (offsets_ && on_top != kNotFound) {
    // The lines below the old ones (the empty line a post adds) are counted from their bytes,
    // which stand right after the old lines' text: counting them by line would index the whole
    // room for the few lines at its end.
    std::optional<long long> below;
    if (lines_.items_are_lines() && on_top + old_lines.size() <= lines_.size()) {
      const std::size_t old_end = lines_.start_of(on_top) + old_lines.text().size();
      below = shown_chars_of_lines(lines_.text().substr(old_end), room_encoding_);
    }
    offsets_->lines_came_on_top(on_top, lines_.size(), below);
  } else if (offsets_) {
    offsets_->reset(lines_.size());
  }
  if (on_top != kNotFound) {
    tell_lines_came(*this, on_top, old_lines);
  } else {
    tell_text_replaced(*this, old_lines);
  }
  // The caret followed its line: what was told of it still holds.
  told_caret_ = caret();
}

std::optional<std::size_t> TranscriptView::moved_line(std::size_t old_index) const {
  if (old_index < kept_front_) return old_index;
  if (old_index >= old_tail_) return static_cast<std::size_t>(static_cast<long long>(old_index) + tail_shift_);
  return std::nullopt;
}

void TranscriptView::carry_layouts() {
  std::unordered_map<std::size_t, std::unique_ptr<Laid>> kept;
  for (auto& [old_index, laid] : layouts_) {
    if (const auto now = moved_line(old_index)) kept.emplace(*now, std::move(laid));
  }
  layouts_ = std::move(kept);
}

void TranscriptView::follow(std::optional<Range>& range) const {
  if (!range) return;
  const auto a = moved_line(range->anchor.line);
  const auto c = moved_line(range->cursor.line);
  if (a && c) {
    range->anchor.line = *a;
    range->cursor.line = *c;
  } else {
    range.reset();
  }
}

int TranscriptView::text_width() const { return std::max(1, contentsRect().width() - 2 * kMargin); }

QRect TranscriptView::text_area() const {
  QRect area = contentsRect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
  // The mark for new lines above stands in a strip of its own, above the text.
  if (new_above_ > 0) area.setTop(std::min(area.bottom(), new_lines_mark_rect().bottom() + 1 + kMargin));
  return area;
}

int TranscriptView::page_rows() const {
  return std::max(1, text_area().height() / std::max(1, fontMetrics().lineSpacing()) - 1);
}

int TranscriptView::Laid::to_layout(int at) const {
  return at + static_cast<int>(std::upper_bound(added.begin(), added.end(), at) - added.begin());
}

int TranscriptView::Laid::from_layout(int at) const {
  int in_text = at;
  for (std::size_t k = 0; k < added.size() && added[k] + static_cast<int>(k) < at; ++k) --in_text;
  return in_text;
}

TranscriptView::Laid& TranscriptView::laid_out(std::size_t i) const {
  auto& slot = layouts_[i];
  if (!slot) {
    slot = std::make_unique<Laid>();
    Shown shown = shown_of(lines_.item(i), room_encoding_);
    slot->cut_at = shown.cut_at;
    slot->text = std::move(shown.text);
    const QString& text = slot->text;
    QList<QTextLayout::FormatRange> formats;
    if (slot->cut_at >= 0) {
      QTextLayout::FormatRange mark;
      mark.start = slot->cut_at;
      mark.length = static_cast<int>(text.size()) - slot->cut_at;
      mark.format.setForeground(palette().link());
      mark.format.setFontItalic(true);
      formats.append(mark);
    }
    if (line_formats_) formats += line_formats_(i, slot->cut_at >= 0 ? text.left(slot->cut_at) : text);

    // The runs set apart, in order, each wrapped in an isolate of its own in the layout's text;
    // one that overlaps the run before it stays in that one.
    std::vector<std::pair<int, int>> apart;
    for (const QTextLayout::FormatRange& range : formats) {
      if (range.length > 0 && range.format.boolProperty(kLeftToRightApart)) {
        apart.emplace_back(range.start, range.start + range.length);
      }
    }
    std::sort(apart.begin(), apart.end());
    QString drawn = text;
    if (!apart.empty() &&
        std::count_if(drawn.cbegin(), drawn.cend(), [](QChar c) { return opens_direction(c.unicode()); }) >
            kMostDirectionOpenings) {
      for (QChar& c : drawn) {
        if (explicit_direction_control(c.unicode())) c = QChar(0x2060);
      }
    }
    QString layout_text;
    int from = 0;
    const int size = static_cast<int>(drawn.size());
    for (const auto& [start, end] : apart) {
      if (start < from || start >= size) continue;
      const int stop = std::min(end, size);
      layout_text += QStringView(drawn).sliced(from, start - from);
      layout_text += QChar(kLeftToRightIsolate);
      layout_text += QStringView(drawn).sliced(start, stop - start);
      layout_text += QChar(kPopIsolate);
      slot->added.push_back(start);
      slot->added.push_back(stop);
      from = stop;
    }
    layout_text += QStringView(drawn).sliced(from);
    slot->layout.setText(layout_text);
    for (QTextLayout::FormatRange& range : formats) {
      const int start = slot->to_layout(range.start);
      range.length = range.length > 0 ? slot->to_layout(range.start + range.length - 1) + 1 - start : 0;
      range.start = start;
    }
    slot->layout.setFormats(formats);
    slot->layout.setFont(font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    slot->layout.setTextOption(option);
    slot->layout.setCacheEnabled(true);
    slot->layout.beginLayout();
    qreal y = 0;
    for (QTextLine row = slot->layout.createLine(); row.isValid(); row = slot->layout.createLine()) {
      row.setLineWidth(text_width());
      row.setPosition(QPointF(0, y));
      y += row.height();
    }
    slot->layout.endLayout();
  }
  return *slot;
}

int TranscriptView::rows_of(std::size_t i) const { return std::max(1, laid_out(i).layout.lineCount()); }

void TranscriptView::forget_layouts() { layouts_.clear(); }

int TranscriptView::line_end(std::size_t i) const {
  if (is_cut(i)) return std::numeric_limits<int>::max();
  return static_cast<int>(laid_out(i).text.size());
}

std::size_t TranscriptView::last_text_line() const { return lines_.last_item_with_text().value_or(0); }

int TranscriptView::laid_out_column(std::size_t line, int column) const {
  const Laid& laid = laid_out(line);
  if (laid.cut_at >= 0 && column > laid.cut_at) return static_cast<int>(laid.text.size());
  return column;
}

int TranscriptView::line_column(std::size_t line, int laid_out_at) const {
  const Laid& laid = laid_out(line);
  if (laid.cut_at >= 0 && laid_out_at > laid.cut_at) return line_end(line);  // on the mark: the line's end
  return laid_out_at;
}

std::size_t TranscriptView::bottom_line() const {
  const int height = text_area().height();
  qreal y = 0;
  std::size_t bottom = top_line_;
  for (std::size_t i = top_line_; i < lines_.size(); ++i) {
    const QTextLayout& layout = laid_out(i).layout;
    for (int r = i == top_line_ ? top_row_ : 0; r < layout.lineCount(); ++r) {
      y += layout.lineAt(r).height();
      if (y > height) return bottom;
    }
    bottom = i;
  }
  return bottom;
}

void TranscriptView::moved() {
  if (at_top()) new_above_ = 0;
  if (new_above_ != told_mark_) {
    const std::size_t was = told_mark_;
    told_mark_ = new_above_;
    tell_mark_changed(*this, was);
  }
  if (const Place now = caret(); !(now == told_caret_)) {
    told_caret_ = now;
    tell_caret_moved(*this);
  }
  update();
}

void TranscriptView::scroll_rows(int rows) {
  if (lines_.empty()) return;
  const std::size_t lowest_top = std::max(top_line_, last_text_line());
  for (; rows > 0; --rows) {
    if (top_row_ + 1 < rows_of(top_line_)) {
      ++top_row_;
    } else if (top_line_ < lowest_top) {
      ++top_line_;
      top_row_ = 0;
    } else {
      break;
    }
  }
  for (; rows < 0; ++rows) {
    if (top_row_ > 0) {
      --top_row_;
    } else if (top_line_ > 0) {
      --top_line_;
      top_row_ = rows_of(top_line_) - 1;
    } else {
      break;
    }
  }
  moved();
}

void TranscriptView::go_to_top() {
  top_line_ = 0;
  top_row_ = 0;
  moved();
}

void TranscriptView::go_to_end() {
  if (lines_.empty()) return go_to_top();
  // Fill the view upwards from the last row of the last line that holds text.
  const qreal height = text_area().height();
  qreal filled = 0;
  for (std::size_t i = last_text_line() + 1; i-- > 0;) {
    const QTextLayout& layout = laid_out(i).layout;
    for (int r = layout.lineCount() - 1; r >= 0; --r) {
      filled += layout.lineAt(r).height();
      if (filled > height) {
        const bool row_was_last = r + 1 >= layout.lineCount();
        top_line_ = row_was_last ? i + 1 : i;
        top_row_ = row_was_last ? 0 : r + 1;
        if (top_line_ > last_text_line()) {  // not even one row fits: show the last row
          top_line_ = last_text_line();
          top_row_ = rows_of(top_line_) - 1;
        }
        return moved();
      }
    }
  }
  go_to_top();  // everything fits
}

QString TranscriptView::new_lines_mark() const { return QStringLiteral("▲ 新着 %1 行").arg(new_above_); }

QRect TranscriptView::new_lines_mark_rect() const {
  const QFontMetrics metrics = fontMetrics();
  const QSize size(metrics.horizontalAdvance(new_lines_mark()) + 16, metrics.height() + 6);
  const QRect area = contentsRect();
  return QRect(QPoint(area.center().x() - size.width() / 2, area.top() + 1), size);
}

void TranscriptView::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);  // the frame
  QPainter painter(this);
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = contentsRect().adjusted(1, 1, -1, -1);
    focus.backgroundColor = palette().color(QPalette::Base);
    focus.state |= QStyle::State_KeyboardFocusChange;  // shown also after a click, not only after Tab
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
  }
  const QRect area = text_area();
  painter.setClipRect(area);
  const bool selecting = selection_ && !selection_->empty();
  const Spot from = selecting ? selection_->from() : Spot{};
  const Spot to = selecting ? selection_->to() : Spot{};

  qreal y = area.top();
  std::size_t i = top_line_;
  for (int skip = top_row_; i < lines_.size() && y < area.bottom(); ++i, skip = 0) {
    Laid& laid = laid_out(i);
    QTextLayout& layout = laid.layout;
    QList<QTextLayout::FormatRange> selection;
    if (selecting && i >= from.line && i <= to.line) {
      QTextLayout::FormatRange range;
      range.start = i == from.line ? laid.to_layout(laid_out_column(i, from.column)) : 0;
      const int end = i == to.line ? laid.to_layout(laid_out_column(i, to.column)) : static_cast<int>(layout.text().size());
      range.length = end - range.start;
      range.format.setBackground(palette().highlight());
      range.format.setForeground(palette().highlightedText());
      selection.append(range);
    }
    const qreal skipped = layout.lineCount() > skip ? layout.lineAt(skip).y() : 0;
    layout.draw(&painter, QPointF(area.left(), y - skipped), selection, area);
    const QTextLine last = layout.lineAt(std::max(0, layout.lineCount() - 1));
    y += (layout.lineCount() > 0 ? last.y() + last.height() : fontMetrics().lineSpacing()) - skipped;
  }
  // Only the lines in sight keep their layouts.
  for (auto it = layouts_.begin(); it != layouts_.end();) {
    it = it->first < top_line_ || it->first > i ? layouts_.erase(it) : std::next(it);
  }

  if (new_above_ > 0) {
    painter.setClipping(false);
    const QRect mark = new_lines_mark_rect();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(palette().color(QPalette::Highlight).darker(130));
    painter.setBrush(palette().highlight());
    painter.drawRoundedRect(QRectF(mark).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    painter.setPen(palette().color(QPalette::HighlightedText));
    painter.drawText(mark, Qt::AlignCenter, new_lines_mark());
  }
}

void TranscriptView::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  forget_layouts();  // the wrapping depends on the width
  if (!lines_.empty() && top_row_ >= rows_of(top_line_)) top_row_ = 0;
}

void TranscriptView::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) forget_layouts();
}

void TranscriptView::focusInEvent(QFocusEvent* event) {
  QFrame::focusInEvent(event);
  update();  // the focus frame
}

void TranscriptView::focusOutEvent(QFocusEvent* event) {
  QFrame::focusOutEvent(event);
  update();
}

void TranscriptView::wheelEvent(QWheelEvent* event) {
  const int rows = -event->angleDelta().y() / kWheelStepPerRow;
  scroll_rows(rows != 0 ? rows : (event->angleDelta().y() > 0 ? -1 : 1));
  event->accept();
}

bool TranscriptView::scroll_for_key(const QKeyEvent& event) {
  const bool control = event.modifiers().testFlag(Qt::ControlModifier);
  if (event.key() == Qt::Key_PageDown) {
    scroll_rows(page_rows());
  } else if (event.key() == Qt::Key_PageUp) {
    scroll_rows(-page_rows());
  } else if (event.key() == Qt::Key_Home && control) {
    go_to_top();
  } else if (event.key() == Qt::Key_End && control) {
    go_to_end();
  } else {
    return false;
  }
  return true;
}

void TranscriptView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    copy();
  } else if (event->matches(QKeySequence::SelectAll)) {
    select_all();
  } else if (scroll_for_key(*event)) {
  } else if (event->key() == Qt::Key_Down) {
    scroll_rows(1);
  } else if (event->key() == Qt::Key_Up) {
    scroll_rows(-1);
  } else if (event->key() == Qt::Key_Home) {
    go_to_top();
  } else if (event->key() == Qt::Key_End) {
    go_to_end();
  } else {
    QFrame::keyPressEvent(event);
  }
}

TranscriptView::Spot TranscriptView::spot_at(QPoint point, bool on_character) const {
  const Spot at = laid_out_spot_at(point, on_character);
  return Spot{at.line, line_column(at.line, at.column)};
}

TranscriptView::Spot TranscriptView::laid_out_spot_at(QPoint point, bool on_character) const {
  if (lines_.empty()) return Spot{};
  const QRect area = text_area();
  const auto where = on_character ? QTextLine::CursorOnCharacter : QTextLine::CursorBetweenCharacters;
  qreal y = area.top();
  for (std::size_t i = top_line_; i < lines_.size(); ++i) {
    const Laid& laid = laid_out(i);
    const QTextLayout& layout = laid.layout;
    for (int r = i == top_line_ ? top_row_ : 0; r < layout.lineCount(); ++r) {
      const QTextLine row = layout.lineAt(r);
      if (point.y() < y + row.height() || y >= area.bottom()) {
        return Spot{i, laid.from_layout(row.xToCursor(point.x() - area.left(), where))};
      }
      y += row.height();
    }
  }
  const std::size_t last = lines_.size() - 1;
  return Spot{last, static_cast<int>(laid_out(last).text.size())};
}

void TranscriptView::select(Range range) {
  selection_ = range;
  update();
  selection_changed();
}

void TranscriptView::selection_changed() {
  tell_selection_changed(*this);
  if (const Place now = caret(); !(now == told_caret_)) {
    told_caret_ = now;
    tell_caret_moved(*this);
  }
}

void TranscriptView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  const QPoint point = event->position().toPoint();
  if (new_above_ > 0 && new_lines_mark_rect().contains(point)) return go_to_top();

  const bool triple = double_clicked_ &&
                      event->timestamp() - double_click_time_ <
                          static_cast<quint64>(QGuiApplication::styleHints()->mouseDoubleClickInterval()) &&
                      (point - double_click_point_).manhattanLength() < QGuiApplication::styleHints()->startDragDistance();
  double_clicked_ = false;
  const Spot spot = spot_at(point);
  if (triple && !lines_.empty()) {
    select(Range{Spot{spot.line, 0}, Spot{spot.line, line_end(spot.line)}});
    offer_selection();
    return;
  }
  dragging_ = true;
  drag_point_ = point;
  select(Range{spot, spot});
}

void TranscriptView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || lines_.empty()) return QFrame::mouseDoubleClickEvent(event);
  const QPoint point = event->position().toPoint();
  double_clicked_ = true;
  double_click_time_ = event->timestamp();
  double_click_point_ = point;
  dragging_ = false;

  // The word under the pointer, by Qt's word boundaries (so also in text without spaces).
  const Spot spot = spot_at(point, true);
  const Laid& laid = laid_out(spot.line);
  const QString& text = laid.text;
  const int at = laid_out_column(spot.line, spot.column);
  if (laid.cut_at >= 0 && at >= laid.cut_at) {  // on the mark: the whole line
    select(Range{Spot{spot.line, 0}, Spot{spot.line, line_end(spot.line)}});
  } else if (at < text.size()) {
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(at + 1);
    const int start = static_cast<int>(words.toPreviousBoundary());
    words.setPosition(at);
    const int end = static_cast<int>(words.toNextBoundary());
    select(Range{Spot{spot.line, std::max(0, start)}, Spot{spot.line, end < 0 ? at + 1 : end}});
  }
  offer_selection();
}

void TranscriptView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || !dragging_ || !selection_) return QFrame::mouseMoveEvent(event);
  drag_point_ = event->position().toPoint();
  const QRect area = text_area();
  // Past the top or bottom edge the view scrolls, and the selection grows with it.
  const bool outside = drag_point_.y() < area.top() || drag_point_.y() >= area.bottom();
  if (outside && !autoscroll_->isActive()) autoscroll_->start();
  if (!outside) autoscroll_->stop();
  selection_->cursor = spot_at(drag_point_);
  update();
  selection_changed();
}

void TranscriptView::autoscroll() {
  if (!dragging_ || !selection_) return autoscroll_->stop();
  const QRect area = text_area();
  const int row = std::max(1, fontMetrics().lineSpacing());
  const int beyond = drag_point_.y() < area.top() ? drag_point_.y() - area.top() : drag_point_.y() - area.bottom();
  const int rows = std::clamp(beyond / row + (beyond < 0 ? -1 : 1), -kMostAutoscrollRows, kMostAutoscrollRows);
  scroll_rows(rows);
  const QPoint inside(drag_point_.x(), std::clamp(drag_point_.y(), area.top(), area.bottom() - 1));
  selection_->cursor = spot_at(inside);
  update();
  selection_changed();
}

void TranscriptView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QFrame::mouseReleaseEvent(event);
  autoscroll_->stop();
  if (dragging_) offer_selection();
  dragging_ = false;
}

void TranscriptView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  emit context_menu_opening(&menu, event->pos());
  copy_action_->setEnabled(selection_ && !selection_->empty());
  select_all_action_->setEnabled(!lines_.empty());
  menu.addAction(copy_action_);
  menu.addAction(select_all_action_);
  menu.exec(event->globalPos());
}

void TranscriptView::select_all() {
  if (lines_.empty()) return;
  select(Range{Spot{0, 0}, Spot{lines_.size() - 1, line_end(lines_.size() - 1)}});
  offer_selection();
}

QString TranscriptView::text_of(const Range& range) const {
  if (range.empty()) return QString();
  const Spot from = range.from();
  const Spot to = range.to();
  QString text;
  for (std::size_t i = from.line; i <= to.line; ++i) {
    const QString line = line_text(i);
    const int start = i == from.line ? from.column : 0;
    const int end = i == to.line ? to.column : static_cast<int>(line.size());
    if (i != from.line) text += QLatin1Char('\n');
    text += line.mid(start, end - start);
  }
  return text;
}

QString TranscriptView::selected_text() const { return selection_ ? text_of(*selection_) : QString(); }

QString TranscriptView::offered_text() const { return offered_ ? text_of(*offered_) : QString(); }

void TranscriptView::offer_selection() {
  if (!selection_ || selection_->empty()) return;
  offered_ = selection_;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard->supportsSelection()) clipboard->setMimeData(new OfferedSelection(this), QClipboard::Selection);
}

void TranscriptView::copy() const {
  const QString text = selected_text();
  if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

QString TranscriptView::shown_text_of(std::string_view line, TextEncoding room) { return shown_of(line, room).text; }

int TranscriptView::cut_length(std::size_t i) const {
  if (!is_cut(i)) return -1;
  if (const auto laid = layouts_.find(i); laid != layouts_.end() && laid->second) return laid->second->cut_at;
  return cut_length_of(lines_.item(i), room_encoding_);
}

int TranscriptView::shown_length(std::size_t i) const {
  const std::string_view bytes = lines_.item(i);
  if (bytes.size() > kLongLineBytes) return cut_length(i) + static_cast<int>(cut_mark(bytes.size()).size());
  return decoded_length(bytes, room_encoding_);
}

int TranscriptView::shown_column(std::size_t line, int column) const {
  const int cut = cut_length(line);
  return cut >= 0 && column > cut ? shown_length(line) : column;
}

int TranscriptView::whole_column(std::size_t line, int shown) const {
  const int cut = cut_length(line);
  return cut >= 0 && shown > cut ? line_end(line) : shown;
}

ShownOffsets& TranscriptView::offsets() const {
  if (!offsets_) {
    offsets_ = std::make_unique<ShownOffsets>(
        lines_.size(), [this](std::size_t i) { return static_cast<long long>(shown_length(i)); },
        [this]() -> ShownOffsets::CountLines {
          if (lines_.text().size() <= kCountHereBytes) return {};
          return count_lines_of(lines_, room_encoding_);
        });
  }
  return *offsets_;
}

long long TranscriptView::offset_of(Place place) const {
  if (lines_.empty()) return 0;
  return offsets().start_of(place.line) + place.column;
}

TranscriptView::Place TranscriptView::place_at(long long offset) const {
  if (lines_.empty()) return Place{};
  ShownOffsets& index = offsets();
  const std::size_t line = index.line_at(std::max(0LL, offset));
  const long long column = std::max(0LL, offset) - index.start_of(line);
  return Place{line, static_cast<int>(std::min<long long>(column, shown_length(line)))};
}

long long TranscriptView::shown_size() const { return lines_.empty() ? 0 : offsets().size(); }

bool TranscriptView::shown_offsets_counted() const { return lines_.empty() || offsets().counted_all(); }

void TranscriptView::wait_shown_offsets() const {
  if (offsets_) offsets_->wait_counted();
}

std::optional<std::pair<TranscriptView::Place, TranscriptView::Place>> TranscriptView::shown_selection() const {
  if (!selection_ || selection_->empty()) return std::nullopt;
  const Spot from = selection_->from();
  const Spot to = selection_->to();
  return std::pair{Place{from.line, shown_column(from.line, from.column)},
                   Place{to.line, shown_column(to.line, to.column)}};
}

void TranscriptView::select_shown(Place from, Place to) {
  if (from.line >= lines_.size() || to.line >= lines_.size()) return;
  const auto spot = [this](Place place) {
    const int column = std::clamp(place.column, 0, shown_length(place.line));
    return Spot{place.line, whole_column(place.line, column)};
  };
  select(Range{spot(from), spot(to)});
  offer_selection();
}

void TranscriptView::clear_selection() {
  if (!selection_) return;
  selection_.reset();
  update();
  selection_changed();
}

TranscriptView::Place TranscriptView::caret() const {
  if (!selection_) return Place{top_line_, 0};
  const Spot from = selection_->from();
  return Place{from.line, shown_column(from.line, from.column)};
}

QRect TranscriptView::character_rect(Place place) const {
  if (place.line < top_line_ || place.line >= lines_.size()) return QRect();
  const QRect area = text_area();
  qreal y = area.top();
  for (std::size_t i = top_line_; i < lines_.size() && y < area.bottom(); ++i) {
    const Laid& laid = laid_out(i);
    const QTextLayout& layout = laid.layout;
    const int skip = i == top_line_ ? top_row_ : 0;
    const qreal skipped = layout.lineCount() > skip ? layout.lineAt(skip).y() : 0;
    if (i == place.line) {
      const int length = static_cast<int>(laid.text.size());
      const int at = laid.to_layout(std::clamp(place.column, 0, length));
      const QTextLine row = layout.lineForTextPosition(at);
      if (!row.isValid() || row.lineNumber() < skip) return QRect();
      const qreal left = row.cursorToX(at);
      const qreal right = at < row.textStart() + row.textLength() ? row.cursorToX(at + 1) : left + 1;
      const QRectF box(area.left() + std::min(left, right), y - skipped + row.y(), std::max<qreal>(1, std::abs(right - left)),
                       row.height());
      return box.top() < area.bottom() ? box.toAlignedRect() : QRect();
    }
    const QTextLine last = layout.lineAt(std::max(0, layout.lineCount() - 1));
    y += (layout.lineCount() > 0 ? last.y() + last.height() : fontMetrics().lineSpacing()) - skipped;
  }
  return QRect();
}

std::optional<TranscriptView::Place> TranscriptView::character_at(QPoint point) const {
  const QRect area = text_area();
  if (lines_.empty() || !area.contains(point)) return std::nullopt;
  qreal y = area.top();
  for (std::size_t i = top_line_; i < lines_.size() && y < area.bottom(); ++i) {
    const Laid& laid = laid_out(i);
    const QTextLayout& layout = laid.layout;
    for (int r = i == top_line_ ? top_row_ : 0; r < layout.lineCount(); ++r) {
      const QTextLine row = layout.lineAt(r);
      if (point.y() < y + row.height()) {
        const qreal x = point.x() - area.left();
        if (x >= row.naturalTextWidth()) return std::nullopt;  // past the end of the row
        return Place{i, laid.from_layout(row.xToCursor(x, QTextLine::CursorOnCharacter))};
      }
      y += row.height();
    }
  }
  return std::nullopt;
}

void TranscriptView::show_line(std::size_t i) {
  if (i >= lines_.size()) return;
  if (i > top_line_ && i <= bottom_line()) return;  // wholly in sight
  if (i == top_line_ && top_row_ == 0) return;
  top_line_ = i;
  top_row_ = 0;
  moved();
}

std::optional<std::size_t> TranscriptView::lines_put_on_top() const {
  // Old lines that all moved by the same count, none kept at the front and none replaced: they
  // stand below that many new lines.
  if (kept_front_ != 0 || old_tail_ != 0 || tail_shift_ < 0) return std::nullopt;
  return static_cast<std::size_t>(tail_shift_);
}

void TranscriptView::set_line_formats(LineFormats formats) {
  line_formats_ = std::move(formats);
  forget_layouts();
  update();
}

void TranscriptView::show_range(std::size_t i, int from, int to) {
  if (i >= lines_.size()) return;
  select(Range{Spot{i, from}, Spot{i, to}});
  // The row that holds the start of the range, and whether it is in sight already: below the
  // top row and, with the rows before it, within the view's height.
  const Laid& laid = laid_out(i);
  const int row = std::max(0, laid.layout.lineForTextPosition(laid.to_layout(laid_out_column(i, from))).lineNumber());
  if (i > top_line_ || (i == top_line_ && row >= top_row_)) {
    const qreal height = text_area().height();
    qreal y = 0;
    for (std::size_t k = top_line_; k <= i && y <= height; ++k) {
      const QTextLayout& layout = laid_out(k).layout;
      const int last = k == i ? row : layout.lineCount() - 1;
      for (int r = k == top_line_ ? top_row_ : 0; r <= last && r < layout.lineCount(); ++r) y += layout.lineAt(r).height();
    }
    if (y <= height) return;
  }
  // Else it goes near the top of the view, with a few rows of what stands before it above it.
  // (Upwards only: scroll_rows would look for the last line that holds text, which in a large
  // room means indexing every line first.)
  top_line_ = i;
  top_row_ = row;
  for (int up = std::min(3, page_rows() / 3); up > 0 && (top_row_ > 0 || top_line_ > 0); --up) {
    if (top_row_ > 0) {
      --top_row_;
    } else {
      --top_line_;
      top_row_ = rows_of(top_line_) - 1;
    }
  }
  moved();
}

}  // namespace velodi::ui
