#include "Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QTimer>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Unit2.h"
#include "Unit3.h"
#include "boxes.h"
#include "errors.h"
#include "input_line.h"
#include "line_file.h"
#include "pictures.h"
#include "room.h"
#include "room_watch.h"
#include "room_worker.h"
#include "settings.h"
#include "transcript_view.h"
#include "widget_text.h"
#include "window_style.h"

namespace velodi::ui {

TForm1* Form1 = nullptr;

namespace {

constexpr const char* kFirstRunMessage =
    "Velodi2はこのソフトが初めての起動されたことを感知しました、設定を行ってください";
constexpr const char* kNoSettingsMessage = "設定ファイルが見つかりません";
constexpr const char* kNoChatFileMessage = "チャットファイルが見つかりません";
constexpr const char* kNoChatLogMessage = "チャットログファイルが見つかりません";
constexpr const char* kNoTimerMessage = "タイマーを取得できません";

// The virtual key code of Enter, which is what a send listens for.
constexpr int kEnterKey = 13;

// The design's client area below the menu, and the controls' right margins within it.
constexpr int kClientWidth = 559;
constexpr int kClientHeight = 392;
constexpr int kMemoRightMargin = kClientWidth - 555;
constexpr int kEditRightMargin = kClientWidth - 552;

}  // namespace

// The end of a tick (the chat file's probe, its path from set.dat, its load) as it came back
// from the worker.
struct TForm1::Loaded {
  bool found = false;                    // the probe of the chat file succeeded
  std::optional<std::string> chat_file;  // the path read for ChatFile
  std::optional<LineList> lines;         // nothing when the file was as shown
  FileStamp stamp;                       // the file as held, to be shown
  std::exception_ptr error;
  RoomFinding finding;                   // what the room watch found in the lines
};

// A send's read-modify-write as it came back from the worker.
struct TForm1::Sent {
  LineList lines;        // the transcript as loaded, when read
  bool read = false;     // the file was read (the lines are to be shown)
  bool named = false;    // the entry line was made: HandleName takes the name
  bool unwritable = false;  // the room's encoding has no place for a character of the line
  std::string name;
  std::exception_ptr error;
};

TForm1::TForm1(std::string exe_dir, TextEncoding default_encoding)
    : QMainWindow(nullptr), worker_(std::make_unique<RoomWorker>()) {
  Form1 = this;
  build_design();
  ExeDir = std::move(exe_dir);
  DefaultEncoding = default_encoding;
  construct();
}

TForm1::~TForm1() {
  worker_.reset();  // what is queued still runs to its end; its outcome is not shown
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::build_design() {
  setWindowTitle(QStringLiteral("VelodiVer2 For AllUser"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(program_icon());
  setFont(window_font());
  setAttribute(Qt::WA_QuitOnClose, false);  // the close handler ends the program itself

  Menu1 = menuBar()->addMenu(QStringLiteral("Menu"));
  Menu1->setObjectName(QStringLiteral("Menu1"));
  Seting1 = Menu1->addAction(QStringLiteral("Seting"));
  Seting1->setObjectName(QStringLiteral("Seting1"));
  N1 = Menu1->addSeparator();
  N1->setObjectName(QStringLiteral("N1"));
  Exit1 = Menu1->addAction(QStringLiteral("Exit"));
  Exit1->setObjectName(QStringLiteral("Exit1"));
  Help1 = menuBar()->addMenu(QStringLiteral("Help"));
  Help1->setObjectName(QStringLiteral("Help1"));
  About1 = Help1->addAction(QStringLiteral("About"));
  About1->setObjectName(QStringLiteral("About1"));

  auto* client = new QWidget(this);
  setCentralWidget(client);
  client->installEventFilter(this);
  Memo1 = new TranscriptView(client);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setGeometry(0, 0, 555, 361);
  Edit1 = new QLineEdit(client);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setGeometry(0, 368, 552, 20);
  Edit1->installEventFilter(this);
  setTabOrder(Memo1, Edit1);
  Memo1->setFocus();
  watch_ = std::make_unique<RoomWatch>(Memo1, Edit1);
  edit_palette_ = Edit1->palette();
  sending_palette_ = edit_palette_;
  sending_palette_.setColor(QPalette::Base, edit_palette_.color(QPalette::Window));
  sending_palette_.setColor(QPalette::Text, edit_palette_.color(QPalette::Disabled, QPalette::Text));

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);

  // Queued, so that a tick runs apart from the timer's own event: a box that the tick opens
  // then does not hold the timer back, and ticks keep arriving while it is open.
  connect(Timer1, &QTimer::timeout, this, &TForm1::on_tick, Qt::QueuedConnection);
  connect(Seting1, &QAction::triggered, this, [this] { run_handler([this] { Seting1Click(); }); });
  connect(About1, &QAction::triggered, this, [this] { run_handler([this] { About1Click(); }); });
  connect(Exit1, &QAction::triggered, this, [this] { run_handler([this] { Exit1Click(); }); });

  resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
}

void TForm1::construct() {
  SetPath = main_settings_path(ExeDir);
  const LineList settings = load(SetPath);
  MarkerPath = marker_path(ExeDir);
  if (marker_present(MarkerPath)) {
    show_message(kFirstRunMessage);
    NeedSettings = "1";
  } else {
    if (!probe(SetPath)) show_message(kNoSettingsMessage);
    ChatPath = line(settings, kChatPathLine);
    if (!probe(ChatPath, FileKind::room)) {
      show_message(kNoChatFileMessage);
      NeedSettings = "1";
    }
    LogPath = line(settings, kLogPathLine);
    if (probe(LogPath, FileKind::room)) {
      Count = join(LogPath);
      CountText = count_text(Count);
      joined_log_ = LogPath;
    } else {
      show_message(kNoChatLogMessage);
      NeedSettings = "1";
    }
  }
  remove_marker(marker_path(ExeDir));
  start_timer();
}

void TForm1::on_tick() {
  // A box opened by an earlier tick runs the event loop, so ticks keep arriving while it is
  // open; they do nothing, so that a missing file shows one box at a time. A tick that was
  // already on its way when the timer stopped is dropped, and so is one that comes while the
  // last tick's load is still under way.
  if (in_tick_ || loading_ || !Timer1->isActive()) return;
  in_tick_ = true;
  run_handler([this] { Timer1Timer(); });
  in_tick_ = false;
}

void TForm1::Timer1Timer() {
  if (NeedSettings == "1") {
    stop_timer();
    Form2->show_window();
    return;
  }
  if (!probe(SetPath)) show_message(kNoSettingsMessage);
  ChatPath = read_setting(SetPath, kChatPathLine);
  reload();
}

void TForm1::reload() {
  // The chat file's probe waits while another copy saves the file, which on a slow share
  // takes as long as its load: the probe goes to the worker with the load.
  loading_ = true;
  const std::uint64_t generation = timer_generation_;
  // The lines shown go along (sharing their bytes, not copied): a file that only got new lines
  // around them is then compared with them rather than read into new memory.
  worker_->run([this, chat_path = ChatPath, set_path = SetPath, stamp = shown_stamp_, shown = Memo1->lines(),
                generation] {
    Loaded outcome;
    outcome.stamp = stamp;
    try {
      outcome.found = probe(chat_path, FileKind::room);
      if (outcome.found) {
        outcome.chat_file = read_setting(set_path, kChatPathLine);
        // Nothing is read when the chat file is as it was at the last load shown; the hold
        // is still taken, so waits and errors are those of a load. The read reuses the
        // storage of an earlier load.
        outcome.lines = load_if_changed(*outcome.chat_file, &outcome.stamp, FileKind::room, &spare_, &shown);
        // The view counts the lines: they are indexed here rather than on the window's thread.
        if (outcome.lines) static_cast<void>(outcome.lines->size());
        if (outcome.lines) outcome.finding = watch_->look(*outcome.chat_file, *outcome.lines);
      }
    } catch (const std::exception&) {
      outcome.error = std::current_exception();
    }
    hand_back([this, outcome = std::move(outcome), generation]() mutable { loaded(std::move(outcome), generation); });
  });
}

void TForm1::loaded(Loaded outcome, std::uint64_t generation) {
  watch_->show(outcome.finding);
  // A tick that comes back after the timer was stopped (settings, Exit, a send) is not shown;
  // the next tick loads the file again.
  if (generation != timer_generation_) {
    if (outcome.lines) reuse_storage(std::move(*outcome.lines));
  } else if (!outcome.found) {
    show_message(kNoChatFileMessage);
    NeedSettings = "1";
  } else {
    run_handler([&] {
      if (outcome.chat_file) ChatFile = *outcome.chat_file;
      if (outcome.error) std::rethrow_exception(outcome.error);
      shown_stamp_ = outcome.stamp;
      if (outcome.lines) display(std::move(*outcome.lines));
    });
  }
  loading_ = false;
}

TForm1::NameRead TForm1::read_handle_name() const {
  try {
    return {read_setting(SetPath, kHandleNameLine), nullptr};
  } catch (const std::exception&) {
    return {std::string(), std::current_exception()};
  }
}

std::function<std::string()> TForm1::handle_name_reader() {
  const NameRead name = read_handle_name();
  return [this, name] {
    if (name.error) std::rethrow_exception(name.error);
    HandleName = name.text;
    return HandleName;
  };
}

void TForm1::Edit1KeyDown(int key, Qt::KeyboardModifiers /*shift*/) {
  if (key != kEnterKey) return;
  // One send at a time: an Enter during a send sends after it (sent()).
  if (sending_) {
    ++sends_waiting_;
    return;
  }
  stop_timer();
  const NameRead name = read_handle_name();
  const QString typed = Edit1->text();
  const std::string input = input_text();
  show_sending(true);
  // The load and the save, under one hold, on the worker; the entry line is made there from
  // what was read here, and nothing there touches the window.
  worker_->run([this, chat = ChatFile, name, input, typed, fallback = DefaultEncoding] {
    Sent outcome;
    try {
      // The room's encoding is taken from the lines read under the same hold as the write, so
      // it is the room as it is at that moment.
      std::string written;
      prepend_line(
          chat,
          [&](const LineList& transcript) {
            outcome.read = true;
            const TextEncoding room = room_encoding(transcript, fallback);
            if (name.error) std::rethrow_exception(name.error);
            outcome.named = true;
            outcome.name = name.text;
            return written = entry_line(name.text, input, room);
          },
          &outcome.lines);
      watch_->posted(chat, written, input, outcome.lines);
    } catch (const EEncodingError&) {
      outcome.error = std::current_exception();
      outcome.unwritable = true;
    } catch (const std::exception&) {
      outcome.error = std::current_exception();
    }
    hand_back([this, outcome = std::move(outcome), typed]() mutable { sent(std::move(outcome), typed); });
  });
}

void TForm1::sent(Sent outcome, const QString& typed) {
  show_sending(false);
  if (outcome.read) show_transcript(std::move(outcome.lines));
  if (outcome.named) HandleName = outcome.name;
  run_handler([&] {
    // A line the room cannot hold wrote nothing: unlike a failed write, the refresh goes on.
    if (outcome.unwritable) start_timer();
    if (outcome.error) std::rethrow_exception(outcome.error);
    clear_sent(typed);
    Memo1->go_to_top();  // where the line just sent will stand
    start_timer();
  });
  // An Enter pressed during the send sends now, unless the room was left meanwhile (the
  // session ended while this send's error box was open).
  if (sends_waiting_ > 0 && !left_room_) {
    --sends_waiting_;
    run_handler([this] { Edit1KeyDown(kEnterKey, Qt::NoModifier); });
  }
}

void TForm1::clear_sent(const QString& typed) {
  const QString now = Edit1->text();
  if (now == typed) {
    clear_input();
  } else if (now.startsWith(typed)) {
    Edit1->setText(now.mid(typed.size()));
  }
}

void TForm1::show_sending(bool sending) {
  sending_ = sending;
  Edit1->setReadOnly(sending);
  Edit1->setPalette(sending ? sending_palette_ : edit_palette_);
}

void TForm1::hand_back(std::function<void()> then) {
  {
    const std::lock_guard lock(results_mutex_);
    results_.push_back(std::move(then));
  }
  QMetaObject::invokeMethod(this, [this] { deliver_results(); }, Qt::QueuedConnection);
}

void TForm1::deliver_results() {
  for (;;) {
    std::function<void()> next;
    {
      const std::lock_guard lock(results_mutex_);
      if (results_.empty()) return;
      next = std::move(results_.front());
      results_.pop_front();
    }
    next();
  }
}

void TForm1::finish_pending() {
  // What follows a send may start the next one (an Enter pressed during it).
  do {
    worker_->wait_idle();
    deliver_results();
  } while (worker_->busy());
}

void TForm1::reuse_storage(LineList lines) {
  worker_->run([this, old = std::move(lines)]() mutable {
    LineList::Storage storage = old.release();
    if (storage.text.capacity() > spare_.text.capacity()) std::swap(spare_.text, storage.text);
    if (storage.index.capacity() > spare_.index.capacity()) std::swap(spare_.index, storage.index);
  });  // the smaller storage is freed there too, off the window's thread
}

void TForm1::prepend_own_line(const std::function<std::string(TextEncoding room)>& own_line) {
  try {
    // The room's encoding is taken from the lines read under the same hold as the write, so it
    // is the room as it is at that moment.
    prepend_line(ChatFile, [&](const LineList& transcript) {
      show_transcript(transcript);
      return own_line(room_encoding(transcript, DefaultEncoding));
    });
  } catch (const EEncodingError&) {
    start_timer();  // nothing was written: unlike a failed write, this leaves the refresh going
    throw;
  }
}

void TForm1::Seting1Click() {
  stop_timer();
  Form2->show_window();
}

void TForm1::About1Click() { Form3->show_window(); }

void TForm1::Exit1Click() {
  finish_pending();
  ChatPath = read_setting(SetPath, kChatPathLine);
  if (probe(ChatPath, FileKind::room)) {
    stop_timer();
    rewrite(ChatFile, [this](const LineList& transcript) { show_transcript(transcript); });
  }
  close();
}

void TForm1::FormClose() {
  finish_pending();
  LogPath = read_setting(SetPath, kLogPathLine);
  if (!probe(LogPath, FileKind::room)) return;
  stop_timer();
  write_leave_line();
  count_out(ChatFile);
}

void TForm1::write_leave_line() {
  if (leave_line_written_) return;
  const auto handle_name = handle_name_reader();
  prepend_own_line([&](TextEncoding room) { return leave_line(handle_name(), room); });
  leave_line_written_ = true;
}

// Takes this copy's one from the chat log file it joined and, at 0, resets chat under that
// file's hold; an empty chat means there is no chat file to reset. A copy that did not join
// takes nothing away and resets nothing. When an earlier attempt counted down but its reset
// failed, only the reset is tried again, and only while the room is still empty.
void TForm1::count_out(const std::string& chat) {
  if (!joined_log_ || counted_out_ || !probe(*joined_log_, FileKind::room)) return;
  if (!counted_down_ && chat.empty()) {
    take_count(count_down(*joined_log_));
  } else if (!counted_down_) {
    count_down_and_reset(chat, *joined_log_, [this](std::int32_t count) { take_count(count); });
  } else if (Count == 0 && !chat.empty()) {
    reset_if_empty(chat, *joined_log_);
  }
  counted_out_ = true;
}

void TForm1::take_count(std::int32_t count) {
  Count = count;
  CountText = count_text(Count);
  counted_down_ = true;
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (!left_room_ && !run_handler([this] { FormClose(); })) {
    event->ignore();  // the leave failed: the window stays open
    return;
  }
  left_room_ = true;
  event->accept();
  QCoreApplication::quit();
}

void TForm1::end_session() {
  leave_quietly();
  QCoreApplication::quit();
}

void TForm1::leave_quietly() {
  if (left_room_) return;
  left_room_ = true;
  try {
    FormClose();
    return;
  } catch (const std::exception&) {
  }
  // Before the first tick the chat file's path is the one the settings give; a chat file that
  // is not there is not created by the reset.
  std::string chat;
  try {
    chat = ChatFile.empty() ? read_setting(SetPath, kChatPathLine) : ChatFile;
    if (!probe(chat, FileKind::room)) chat.clear();
  } catch (const std::exception&) {
  }
  try {
    count_out(chat);
  } catch (const std::exception&) {
  }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Edit1 && event->type() == QEvent::InputMethod) {
    composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
  } else if (watched == Edit1 && event->type() == QEvent::KeyPress) {
    // The input line has no use for the page keys and Ctrl+Home/End: they scroll the
    // transcript, and still reach the input line as every key does.
    Memo1->scroll_for_key(*static_cast<QKeyEvent*>(event));
    on_key(static_cast<QKeyEvent*>(event));
  } else if (watched == centralWidget() && event->type() == QEvent::Resize) {
    keep_right_margins();
  }
  return QMainWindow::eventFilter(watched, event);  // a key itself is never consumed
}

void TForm1::on_key(const QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // An Enter that only confirms an input-method composition is not a send.
  if (enter && composing_) return;
  const int key = enter ? kEnterKey : event->key();
  const Qt::KeyboardModifiers shift = event->modifiers();
  run_handler([this, key, shift] { Edit1KeyDown(key, shift); });
}

void TForm1::keep_right_margins() {
  // The transcript and the input line widen and narrow with the window; heights stay.
  const int width = centralWidget()->width();
  Memo1->resize(width - kMemoRightMargin, Memo1->height());
  Edit1->resize(width - kEditRightMargin, Edit1->height());
}

void TForm1::start_timer() {
  if (Timer1->isActive()) return;
  Timer1->start();
  if (!Timer1->isActive()) throw std::runtime_error(kNoTimerMessage);
}

void TForm1::stop_timer() {
  ++timer_generation_;
  Timer1->stop();
}

bool TForm1::timer_running() const { return Timer1->isActive(); }

void TForm1::show_transcript(LineList lines) {
  shown_stamp_ = FileStamp{};  // the chat file is about to change: the next tick loads it
  display(std::move(lines));
}

void TForm1::display(LineList lines) {
  LineList replaced;
  const bool changed = Memo1->show_lines(std::move(lines), &replaced);
  // Lines made around the ones they replace share their buffer: there is nothing to hand back
  // but the line index, which goes here.
  if (!replaced.shares_bytes_with(Memo1->lines())) reuse_storage(std::move(replaced));
  if (changed && !isActiveWindow()) QApplication::alert(this);
}

std::string TForm1::transcript_text() const { return std::string(Memo1->lines().text()); }

std::string TForm1::input_text() const { return from_widget(as_one_line(Edit1->text())); }

void TForm1::clear_input() { Edit1->clear(); }

void TForm1::show_message(const std::string& text) { boxes().message(text); }

}  // namespace velodi::ui
