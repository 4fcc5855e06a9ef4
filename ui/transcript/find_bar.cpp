#include "find_bar.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QToolButton>
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "text_match.h"
#include "transcript_view.h"

namespace velodi::ui {

namespace {

constexpr const char* kNothingFound = "見つかりません";
constexpr const char* kStillCounting = "…";
// The most lines that came below the old ones a search takes on the window's thread.
constexpr std::size_t kMostLinesSearchedHere = 1000;

// The last n lines of text, which is the file form of a list of lines (each one ended by CR LF),
// top first, found from its end: asking the list for its last items would index every line
// before them, which in a large room holds the window.
std::vector<std::string_view> last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines(n);
  std::size_t end = text.size();  // just past the CR LF that ends the line looked for
  for (std::size_t k = n; k > 0 && end >= 2; --k) {
    const std::size_t line_end = end - 2;
    const std::size_t before = line_end == 0 ? std::string_view::npos : text.rfind("\r\n", line_end - 1);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 2;
    lines[k - 1] = text.substr(start, line_end - start);
    end = start;
  }
  return lines;
}

}  // namespace

FindBar::FindBar(TranscriptView* view, QWidget* window)
    : QWidget(view->parentWidget()),
      view_(view),
      search_([this](TranscriptSearch::Report report) {
        // Called on the search's thread: the report is taken on the window's.
        QMetaObject::invokeMethod(this, [this, report = std::move(report)]() mutable { take_report(std::move(report)); },
                                  Qt::QueuedConnection);
      }) {
  setObjectName(QStringLiteral("FindBar"));
  setAutoFillBackground(true);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("FindField"));
  field_->setPlaceholderText(QStringLiteral("検索"));
  // A screen reader names each control by what it does: the placeholder is only the field's
  // description, and the buttons' arrows and cross are read as their symbols' names.
  field_->setAccessibleName(QStringLiteral("検索"));
  field_->installEventFilter(this);
  status_ = new QLabel(this);
  status_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("000000 / 000000…")));
  up_ = new QToolButton(this);
  up_->setObjectName(QStringLiteral("FindPrevious"));
  up_->setAccessibleName(QStringLiteral("前を検索"));
  up_->setText(QStringLiteral("▲"));
  up_->setToolTip(QStringLiteral("新しい行へ (Shift+F3)"));
  down_ = new QToolButton(this);
  down_->setObjectName(QStringLiteral("FindNext"));
  down_->setAccessibleName(QStringLiteral("次を検索"));
  down_->setText(QStringLiteral("▼"));
  down_->setToolTip(QStringLiteral("古い行へ (F3)"));
  close_ = new QToolButton(this);
  close_->setObjectName(QStringLiteral("FindClose"));
  close_->setAccessibleName(QStringLiteral("閉じる"));
  close_->setText(QStringLiteral("×"));
  close_->setToolTip(QStringLiteral("閉じる (Esc)"));
  for (QToolButton* button : {up_, down_, close_}) {
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
  }
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(4);
  row->addWidget(field_, 1);
  row->addWidget(status_);
  row->addWidget(up_);
  row->addWidget(down_);
  row->addWidget(close_);

  connect(field_, &QLineEdit::textChanged, this, [this] { search_again(true); });
  connect(up_, &QToolButton::clicked, this, &FindBar::previous);
  connect(down_, &QToolButton::clicked, this, &FindBar::next);
  connect(close_, &QToolButton::clicked, this, &FindBar::close_bar);
  const auto shortcut = [window, this](QKeySequence keys, void (FindBar::*action)()) {
    auto* key = new QShortcut(keys, window);
    key->setContext(Qt::WindowShortcut);
    connect(key, &QShortcut::activated, this, action);
  };
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_F), &FindBar::open);
  shortcut(QKeySequence(Qt::Key_F3), &FindBar::next);
  shortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), &FindBar::previous);
  view_->installEventFilter(this);
  hide();
}

FindBar::~FindBar() = default;

void FindBar::open() {
  if (!isVisible()) {
    QWidget* focus = QApplication::focusWidget();
    return_focus_ = focus != nullptr && !isAncestorOf(focus) ? focus : nullptr;
    taken_height_ = sizeHint().height();
    view_->resize(view_->width(), view_->height() - taken_height_);
    place();
    show();
    raise();
    search_.prepare();  // while the text is typed
    if (!field_->text().isEmpty()) search_again(true);
  }
  field_->setFocus(Qt::ShortcutFocusReason);
  field_->selectAll();
}

void FindBar::close_bar() {
  if (!isVisible()) return;
  hide();
  view_->resize(view_->width(), view_->height() + taken_height_);
  taken_height_ = 0;
  // The matches go; the one shown stays selected.
  search_.stop();
  ++job_;
  searching_ = false;
  entries_.clear();
  total_ = 0;
  current_.reset();
  if (return_focus_) return_focus_->setFocus(Qt::OtherFocusReason);
}

void FindBar::place() {
  setGeometry(view_->x(), view_->y() + view_->height(), view_->width(), taken_height_);
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move) && isVisible()) {
    place();
  } else if (watched == field_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) {
      close_bar();
      return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      if (key->modifiers().testFlag(Qt::ShiftModifier)) {
        previous();
      } else {
        next();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void FindBar::search_again(bool pick) {
  // The match shown is of the text searched before: it is no longer selected.
  if (current_) view_->clear_selection();
  ++job_;
  entries_.clear();
  total_ = 0;
  current_.reset();
  ordinal_ = 0;
  next_waits_ = false;
  last_waits_ = false;
  needle_ = folded(field_->text());
  shown_count_ = view_->lines().size();
  searched_count_ = shown_count_;
  below_ = 0;
  capped_ = false;
  tail_.clear();
  pick_ = pick;
  anchor_ = view_->top_line();
  picked_to_ = 0;
  searching_ = !needle_.isEmpty() && shown_count_ > 0;
  if (searching_) {
    search_.start(job_, view_->lines(), view_->room_encoding(), needle_);
  } else {
    search_.stop();
  }
  show_status();
}

void FindBar::take_report(TranscriptSearch::Report report) {
  if (report.job != job_) return;  // of a search that was stopped
  const std::size_t first_new = entries_.size();
  for (const auto& hit : report.hits) {
    entries_.push_back(Entry{searched_count_ - 1 - hit.line, hit.count});
    total_ += hit.count;
  }
  if (report.done) {
    searching_ = false;
    capped_ = report.capped;
    entries_.insert(entries_.end(), tail_.begin(), tail_.end());  // counted in total_ already
    tail_.clear();
  }
  if (pick_) {
    // The first match at or below the line that was at the top when the text changed; round to
    // the first one when there is none below it.
    while (picked_to_ < entries_.size() && line_of(entries_[picked_to_]) < anchor_) ++picked_to_;
    if (picked_to_ < entries_.size()) {
      pick_ = false;
      show_match(picked_to_, 0, ordinal_of(picked_to_));
    } else if (!searching_ && !entries_.empty()) {
      pick_ = false;
      show_match(0, 0, 1);
    }
  } else if (next_waits_ && first_new < entries_.size()) {
    next_waits_ = false;
    show_match(first_new, 0, ordinal_ + 1);
  } else if (next_waits_ && !searching_) {
    next_waits_ = false;
    if (!entries_.empty()) show_match(0, 0, 1);
  } else if (last_waits_ && !searching_) {
    last_waits_ = false;
    if (!entries_.empty()) show_match(entries_.size() - 1, entries_.back().count - 1, total_);
  }
  show_status();
}

void FindBar::lines_shown() {
  const std::size_t count = view_->lines().size();
  if (needle_.isEmpty() || !isVisible()) {
    shown_count_ = count;
    return;
  }
  const auto on_top = view_->lines_put_on_top();
  const std::size_t kept = shown_count_;
  // Lines were replaced: the search starts again, leaving the view where it is.
  if (!on_top || kept == 0 || kept + *on_top > count) return search_again(false);
  // The old lines stayed, with new ones on top (a post) and below them (the empty line a save
  // adds at the end). A few new lines are searched here; many below the old ones (the rest of a
  // room whose first lines were shown while it was read) are searched again on the search's
  // thread, as replaced lines are, so that the window does not wait for them; where a match was
  // shown, or a search still under way was to show one, the first at or below the view's top is.
  const std::size_t below = count - kept - *on_top;
  if (below > kMostLinesSearchedHere) return search_again(current_.has_value() || (searching_ && pick_));
  shown_count_ = count;
  below_ += below;
  const std::vector<std::string_view> below_lines = last_lines(view_->lines().text(), below);
  for (std::size_t i = count - below; i < count; ++i) {
    const std::uint32_t matches =
        TranscriptSearch::count_in(below_lines[i - (count - below)], view_->room_encoding(), needle_);
    if (matches == 0) continue;
    if (searching_) {
      tail_.push_back(entry_of(i, matches));
    } else {
      entries_.push_back(entry_of(i, matches));
    }
    total_ += matches;
  }
  std::vector<Entry> top;
  std::size_t top_matches = 0;
  for (std::size_t i = 0; i < *on_top; ++i) {
    const std::uint32_t matches = TranscriptSearch::count_in(view_->lines().item(i), view_->room_encoding(), needle_);
    if (matches == 0) continue;
    top.push_back(entry_of(i, matches));
    top_matches += matches;
  }
  entries_.insert(entries_.begin(), top.begin(), top.end());
  total_ += top_matches;
  if (current_) {
    *current_ += top.size();
    ordinal_ += top_matches;
  }
  picked_to_ += top.size();
  anchor_ += *on_top;
  show_status();
}

std::optional<std::size_t> FindBar::first_at_or_below(std::size_t line) const {
  // Entries run top to bottom: their lines rise with their index.
  const auto found = std::partition_point(entries_.begin(), entries_.end(),
                                          [&](const Entry& e) { return line_of(e) < line; });
  if (found == entries_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - entries_.begin());
}

std::optional<std::size_t> FindBar::last_above(std::size_t line) const {
  const auto found = std::partition_point(entries_.begin(), entries_.end(),
                                          [&](const Entry& e) { return line_of(e) < line; });
  if (found == entries_.begin()) return std::nullopt;
  return static_cast<std::size_t>(found - entries_.begin()) - 1;
}

std::size_t FindBar::ordinal_of(std::size_t index) const {
  std::size_t before = 0;
  for (std::size_t i = 0; i < index; ++i) before += entries_[i].count;
  return before + 1;
}

void FindBar::next() {
  if (!isVisible()) return open();
  if (needle_.isEmpty()) return;
  if (!current_) {
    // None shown yet: the first at or below the top of the view.
    if (const auto at = first_at_or_below(view_->top_line())) return show_match(*at, 0, ordinal_of(*at));
    if (searching_) {
      pick_ = true;
      anchor_ = view_->top_line();
      picked_to_ = 0;
    } else if (!entries_.empty()) {
      show_match(0, 0, 1);
    }
    return;
  }
  if (current_k_ + 1 < entries_[*current_].count) return show_match(*current_, current_k_ + 1, ordinal_ + 1);
  if (*current_ + 1 < entries_.size()) return show_match(*current_ + 1, 0, ordinal_ + 1);
  if (searching_) {
    next_waits_ = true;  // the next one may be further down than the search has come
  } else {
    show_match(0, 0, 1);
  }
}

void FindBar::previous() {
  if (!isVisible()) return open();
  if (needle_.isEmpty()) return;
  if (!current_) {
    if (const auto at = last_above(view_->top_line())) {
      return show_match(*at, entries_[*at].count - 1, ordinal_of(*at) + entries_[*at].count - 1);
    }
  } else if (current_k_ > 0) {
    return show_match(*current_, current_k_ - 1, ordinal_ - 1);
  } else if (*current_ > 0) {
    const std::size_t at = *current_ - 1;
    return show_match(at, entries_[at].count - 1, ordinal_ - 1);
  }
  // Round past the first: the last match, once the search knows it.
  if (searching_) {
    last_waits_ = true;
  } else if (!entries_.empty()) {
    show_match(entries_.size() - 1, entries_.back().count - 1, total_);
  }
}

void FindBar::show_match(std::size_t index, std::uint32_t k, std::size_t ordinal) {
  current_ = index;
  current_k_ = k;
  ordinal_ = ordinal;
  next_waits_ = false;
  last_waits_ = false;
  const std::size_t line = line_of(entries_[index]);
  QString text = view_->line_text(line);
  fold_in_place(text);
  const std::vector<int> places = match_positions(text, needle_);
  const int at = places.empty() ? 0 : places[std::min<std::size_t>(k, places.size() - 1)];
  view_->show_range(line, at, at + static_cast<int>(needle_.size()));
  show_status();
  emit match_shown();
}

std::optional<std::size_t> FindBar::current_number() const {
  if (!current_) return std::nullopt;
  return ordinal_;
}

std::optional<std::size_t> FindBar::current_line() const {
  if (!current_) return std::nullopt;
  return line_of(entries_[*current_]);
}

QString FindBar::status() const { return status_->text(); }

void FindBar::show_status() {
  QString text;
  if (needle_.isEmpty()) {
    text.clear();
  } else if (total_ == 0) {
    text = QString::fromUtf8(searching_ ? kStillCounting : kNothingFound);
  } else {
    text = (current_ ? QString::number(ordinal_) : QStringLiteral("-")) + QStringLiteral(" / ") +
           QString::number(total_) + (capped_ ? QStringLiteral("+") : QString()) +
           (searching_ ? QString::fromUtf8(kStillCounting) : QString());
  }
  status_->setText(text);
}

}  // namespace velodi::ui
