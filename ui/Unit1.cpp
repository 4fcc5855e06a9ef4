#include "Unit1.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QScopedValueRollback>
#include <QShowEvent>
#include <QTimer>
#include <private/qguiapplication_p.h>
#include <qpa/qplatforminputcontext.h>
#include <qpa/qplatformintegration.h>
#include <qpa/qwindowsysteminterface.h>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Unit2.h"
#include "Unit3.h"
#include "boxes.h"
#include "errors.h"
#include "find_bar.h"
#include "input_line.h"
#include "line_file.h"
#include "line_marks.h"
#include "pictures.h"
#include "room.h"
#include "stall_watch.h"
#include "room_watch.h"
#include "room_worker.h"
#include "same_file.h"
#include "settings.h"
#include "transcript_view.h"
#include "unread_lines.h"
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
// What the input line says while the window leaves the room.
constexpr const char* kLeavingText = "退室しています…";

// What a screen reader calls the transcript and the input line, in the windows' words.
constexpr const char* kTranscriptName = "チャット内容";
constexpr const char* kTranscriptDescription = "新しい発言が一番上に来ます";
constexpr const char* kInputName = "発言入力";

// The virtual key code of Enter, which is what a send listens for.
constexpr int kEnterKey = 13;

// The design's client area below the menu, and the controls' right margins within it.
constexpr int kClientWidth = 559;
constexpr int kClientHeight = 392;
constexpr int kMemoRightMargin = kClientWidth - 555;
constexpr int kEditRightMargin = kClientWidth - 552;

// Makes lines read on the worker ready there for the view, as what the view does with them
// costs a room of a gigabyte a tenth of a second on the window's thread: lines holding the
// same text as the lines shown become those (the view then knows them again at once), the
// last line with text is found, and where the lines shown (shown_serial) went in them is
// worked out.
TranscriptView::Placement ready_for_view(LineList& lines, const LineList& shown, std::uint64_t shown_serial) {
  if (lines.text() == shown.text() && lines.rest() == shown.rest()) lines = shown;
  static_cast<void>(lines.last_item_with_text());
  return TranscriptView::place(shown, shown_serial, lines);
}

}  // namespace

// The end of a tick (the chat file's probe, its path from set.dat, its load) as it came back
// from the worker.
struct TForm1::Loaded {
  bool settings_there = true;            // the probe of set.dat succeeded
  std::optional<std::string> chat_path;  // the path read for ChatPath, when set.dat was read
  bool found = false;                    // the probe of the chat file succeeded
  std::optional<std::string> chat_file;  // the path read for ChatFile
  std::optional<LineList> lines;         // nothing when the file was as shown
  TranscriptView::Placement placed;      // where the lines shown stand in them
  TextEncoding room = TextEncoding::utf8;  // the room's encoding, from the lines read
  FileStamp stamp;                       // the file as held, to be shown
  std::exception_ptr error;
  RoomFinding finding;                   // what the room watch found in the lines
  std::optional<std::int32_t> rejoined;  // the count a join after a reset of the room wrote
  std::string rejoined_log;              // the chat log file joined again
};

// A send's read-modify-write as it came back from the worker.
struct TForm1::Sent {
  LineList lines;        // the transcript as loaded, when read
  TranscriptView::Placement placed;  // where the lines shown stand in them
  bool read = false;     // the file was read (the lines are to be shown)
  TextEncoding room = TextEncoding::utf8;  // the room's encoding, from the lines read
  bool named = false;    // the entry line was made: HandleName takes the name
  bool unwritable = false;  // the room's encoding has no place for a character of the line
  std::string name;
  std::string line;      // the entry line made, as written
  std::exception_ptr error;
  std::shared_ptr<SendTicket> ticket;  // taken back when the window gave the send up
  RoomFinding finding;                 // what the room watch found in the lines read
  std::optional<std::int32_t> rejoined;  // the count a join after a reset of the room wrote
  std::string rejoined_log;              // the chat log file joined again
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
  Memo1->setAccessibleName(QString::fromUtf8(kTranscriptName));
  Memo1->setAccessibleDescription(QString::fromUtf8(kTranscriptDescription));
  Edit1 = new QLineEdit(client);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setGeometry(0, 368, 552, 20);
  Edit1->setAccessibleName(QString::fromUtf8(kInputName));
  Edit1->installEventFilter(this);
  setTabOrder(Memo1, Edit1);
  Memo1->setFocus();
  // Text typed at the transcript goes to the input line (eventFilter). The transcript takes no
  // input method, so that none starts composing there: a composition would be cut short when
  // the focus moves on to the input line. A key typed there reaches the input method only once
  // the input line has the focus.
  Memo1->setAttribute(Qt::WA_InputMethodEnabled, false);
  Memo1->installEventFilter(this);
  watch_ = std::make_unique<RoomWatch>(Memo1, Edit1);
  stall_ = new StallWatch(worker_.get(), watch_->notice(), [this] { send_abandoned(); }, this);
  edit_palette_ = Edit1->palette();
  sending_palette_ = edit_palette_;
  sending_palette_.setColor(QPalette::Base, edit_palette_.color(QPalette::Window));
  sending_palette_.setColor(QPalette::Text, edit_palette_.color(QPalette::Disabled, QPalette::Text));
  // The window is never made so low that the input line is cut off.
  client->setMinimumHeight(Edit1->geometry().bottom() + 1);
  marks_ = new LineMarks(Memo1);
  find_bar_ = new FindBar(Memo1, this);
  unread_ = new UnreadLines(this, Memo1, marks_);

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
  // The marks take the handle name once per change of the settings, not at every refresh.
  if (settings.size() > kHandleNameLine) marks_->set_handle_name(std::string(settings.item(kHandleNameLine)));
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
    // The last copy out holds the chat log file while it resets the chat file: a start then
    // waits for that, and joins.
    if (probe_chat_log(LogPath, ChatPath)) {
      joined(LogPath, join(LogPath, ChatPath));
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
  if (in_tick_ || loading_ || leaving_ || !Timer1->isActive()) return;
  in_tick_ = true;
  run_handler([this] { Timer1Timer(); });
  in_tick_ = false;
  send_waiting();  // a tick that ended early (an error, the settings asked for) lets a send go
}

void TForm1::Timer1Timer() {
  ticked_ = true;
  if (NeedSettings == "1") {
    stop_timer();
    Form2->show_window();
    send_waiting();
    return;
  }
  reload();
}

namespace {

// How long a chat file not found is waited for before it is looked for once more: another
// machine's client may be replacing it (removing it, then renaming the new content into place).
constexpr auto kMomentMissing = std::chrono::milliseconds(100);

// Whether the chat file at path, not found, is there after that moment. A file that is there
// but was not had (another copy's save held it past the wait, a link in its place) is not
// looked for again. On the worker.
bool probe_after_a_moment(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  std::this_thread::sleep_for(kMomentMissing);
  return probe(path, FileKind::room);
}

}  // namespace

std::optional<std::int32_t> TForm1::rejoin_after_reset(RoomFinding* finding, bool counted, const std::string& log,
                                                       const std::string& chat) {
  // Reset while this copy was counted: its join was lost on the way, so it joins again before
  // anyone else can take the room for empty. Also when the count is no longer 0: another copy
  // in the same room may have found the reset and joined again first. (A room wiped to its
  // banner by a copy that keeps no lock, with the count right, is counted once more then: a
  // room that stays counted is the lesser harm than one reset under people.) A join that fails
  // leaves the notice without the word that it joined; the next leave counts down as always.
  if (!finding->wiped || !counted) return std::nullopt;
  try {
    const std::int32_t count = join(log, chat);
    finding->rejoined = true;
    return count;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void TForm1::reload() {
  // The chat file's probe waits while another copy saves the file, which on a slow share
  // takes as long as its load: the probe goes to the worker with the load, and so do the reads
  // of set.dat before it, so that nothing of a refresh reads a file on the window's thread.
  loading_ = true;
  const std::uint64_t generation = timer_generation_;
  // The lines shown go along (sharing their bytes, not copied): a file that only got new lines
  // around them is then compared with them rather than read into new memory.
  // The chat log file whose count tells a reset of the room, and whether this copy is counted
  // there (it joins again after a reset).
  const std::string log = joined_log_.value_or(LogPath);
  const bool counted = joined_log_.has_value() && !counted_down_;
  worker_->run([this, set_path = SetPath, stamp = shown_stamp_, shown = Memo1->lines(),
                shown_serial = Memo1->shown_serial(), generation, fallback = DefaultEncoding, log, counted] {
    Loaded outcome;
    outcome.stamp = stamp;
    try {
      outcome.settings_there = probe(set_path);
      outcome.chat_path = read_setting(set_path, kChatPathLine);
      outcome.found = probe(*outcome.chat_path, FileKind::room) || probe_after_a_moment(*outcome.chat_path);
      if (outcome.found) {
        outcome.chat_file = read_setting(set_path, kChatPathLine);
        // Nothing is read when the chat file is as it was at the last load shown; the hold
        // is still taken, so waits and errors are those of a load. The read reuses the
        // storage of an earlier load.
        outcome.lines = load_if_changed(*outcome.chat_file, &outcome.stamp, FileKind::room, &spare_, &shown);
        if (outcome.lines) outcome.placed = ready_for_view(*outcome.lines, shown, shown_serial);
        if (outcome.lines) outcome.room = room_encoding(*outcome.lines, fallback);
        if (outcome.lines) outcome.finding = watch_->look(*outcome.chat_file, *outcome.lines, shown, log);
        // A load that was not just lines on top of those shown was read again, under the lock:
        // that read is the file as it is, and it is what is shown (the first may have been torn).
        if (outcome.finding.fresh) {
          outcome.lines = std::move(*outcome.finding.fresh);
          outcome.finding.fresh.reset();
          outcome.placed = ready_for_view(*outcome.lines, shown, shown_serial);
          outcome.room = room_encoding(*outcome.lines, fallback);
        }
        outcome.rejoined = rejoin_after_reset(&outcome.finding, counted, log, *outcome.chat_file);
        outcome.rejoined_log = log;
      }
    } catch (const std::exception&) {
      outcome.error = std::current_exception();
    }
    hand_back([this, outcome = std::move(outcome), generation]() mutable { loaded(std::move(outcome), generation); });
  });
}

void TForm1::loaded(Loaded outcome, std::uint64_t generation) {
  watch_->show(outcome.finding);
  if (outcome.rejoined && joined_log_ == outcome.rejoined_log) joined(outcome.rejoined_log, *outcome.rejoined);
  if (!outcome.settings_there) show_message(kNoSettingsMessage);
  if (!outcome.chat_path) {
    // set.dat could not be read: its error, and the tick ends there.
    run_handler([&] { std::rethrow_exception(outcome.error); });
    loading_ = false;
    send_waiting();
    return;
  }
  ChatPath = *outcome.chat_path;
  // The tick's effects happen as they would have in place, also when the timer was stopped
  // meanwhile ("Seting", say): ChatFile takes the path found, a missing chat file is reported
  // and asks for the settings. Only the lines are not shown then, as they may be stale by the
  // time the timer runs again; the next tick loads the file anew.
  const bool current = generation == timer_generation_;
  if (!outcome.found) {
    chat_found_ = false;
    show_message(kNoChatFileMessage);
    NeedSettings = "1";
    // The Enters that waited for this tick fail with what it said; their text stays typed.
    drop_waiting_sends();
  } else {
    run_handler([&] {
      if (outcome.chat_file) ChatFile = *outcome.chat_file;
      if (outcome.chat_file) chat_found_ = true;
      if (outcome.error) std::rethrow_exception(outcome.error);
      if (!current) return;
      shown_stamp_ = outcome.stamp;
      if (!outcome.lines) return;
      Memo1->set_room_encoding(outcome.room);
      display(std::move(*outcome.lines), &outcome.placed);
    });
  }
  if (outcome.lines && !current) reuse_storage(std::move(*outcome.lines));
  loading_ = false;
  send_waiting();  // an Enter pressed during the load sends now, to the ChatFile just found
}

TForm1::NameRead TForm1::read_handle_name(const std::string& set_path) {
  try {
    return {read_setting(set_path, kHandleNameLine), nullptr};
  } catch (const std::exception&) {
    return {std::string(), std::current_exception()};
  }
}

void TForm1::Edit1KeyDown(int key, Qt::KeyboardModifiers /*shift*/) {
  if (key != kEnterKey) return;
  // One send at a time, and none while a tick is finding the chat file: an Enter then sends
  // after the send or the tick, to the ChatFile the tick found (send_waiting()).
  if (sending_ || waits_for_tick()) {
    ++sends_waiting_;
    show_input_busy();
    return;
  }
  // No chat file was found since the settings last changed, and no tick is coming to find one:
  // there is nowhere to send to. The text stays typed and the refresh is left as it is.
  if (!chat_found_) {
    show_message(kNoChatFileMessage);
    return;
  }
  stop_timer();
  const QString typed = Edit1->text();
  const std::string input = input_text();
  show_sending(true);
  const auto ticket = std::make_shared<SendTicket>();
  stall_->send_started(ticket);
  // The handle name, the load and the save on the worker, the name read before the chat file
  // is held so that two files are never held at once; the entry line is made there, and
  // nothing there touches the window.
  const std::string log = joined_log_.value_or(LogPath);
  const bool counted = joined_log_.has_value() && !counted_down_;
  worker_->run([this, chat = ChatFile, set_path = SetPath, input, typed, fallback = DefaultEncoding,
                shown = Memo1->lines(), shown_serial = Memo1->shown_serial(), ticket, log, counted] {
    Sent outcome;
    outcome.ticket = ticket;
    bool looked = false;  // the lines read were looked at by the room watch
    const NameRead name = read_handle_name(set_path);
    try {
      // The room's encoding is taken from the lines read under the same hold as the write, so
      // it is the room as it is at that moment.
      std::string written;
      prepend_line(
          chat,
          [&](const LineList& transcript) {
            // A send the window gave up on while the share was silent writes nothing.
            if (!ticket->begin_write()) throw EFOpenError(chat);
            outcome.read = true;
            const TextEncoding room = room_encoding(transcript, fallback);
            outcome.room = room;
            if (name.error) std::rethrow_exception(name.error);
            outcome.named = true;
            outcome.name = name.text;
            return written = entry_line(name.text, input, room);
          },
          &outcome.lines);
      // The lines read take the place of those shown: they are looked at as a load's are,
      // before the post's own line is watched.
      looked = true;
      outcome.finding = watch_->look(chat, outcome.lines, shown, log);
      watch_->posted(chat, written, input, outcome.lines);
      outcome.placed = ready_for_view(outcome.lines, shown, shown_serial);
      outcome.line = std::move(written);  // only a line that reached the file
    } catch (const EEncodingError&) {
      outcome.error = std::current_exception();
      outcome.unwritable = true;
    } catch (const std::exception&) {
      outcome.error = std::current_exception();
    }
    if (outcome.read && !looked) outcome.finding = watch_->look(chat, outcome.lines, shown, log);
    outcome.finding.fresh.reset();  // the lines the send read are what is shown
    outcome.rejoined = rejoin_after_reset(&outcome.finding, counted, log, chat);
    outcome.rejoined_log = log;
    hand_back([this, outcome = std::move(outcome), typed]() mutable { sent(std::move(outcome), typed); });
  });
}

void TForm1::sent(Sent outcome, const QString& typed) {
  if (outcome.ticket->abandoned()) {
    // Failed already, when the share did not answer; nothing was written.
    send_waiting();
    return;
  }
  stall_->send_ended();
  show_sending(false);
  watch_->show(outcome.finding);
  if (outcome.rejoined && joined_log_ == outcome.rejoined_log) joined(outcome.rejoined_log, *outcome.rejoined);
  if (outcome.read) {
    Memo1->set_room_encoding(outcome.room);
    show_transcript(std::move(outcome.lines), &outcome.placed);
  }
  if (outcome.named) {
    HandleName = outcome.name;
    marks_->set_handle_name(HandleName);
  }
  if (!outcome.line.empty()) unread_->wrote(std::move(outcome.line));  // it comes back at the next tick
  // A send that began before "Seting" ends before it, as it would have in place: it leaves the
  // timer to the settings dialog.
  const bool restart = sends_before_settings_ == 0;
  if (!restart) --sends_before_settings_;
  run_handler([&] {
    // A line the room cannot hold wrote nothing: unlike a failed write, the refresh goes on.
    if (outcome.unwritable && restart) start_timer();
    if (outcome.error) std::rethrow_exception(outcome.error);
    clear_sent(typed);
    Memo1->go_to_top();  // where the line just sent will stand
    if (restart) start_timer();
  });
  send_waiting();  // an Enter pressed during the send sends now
}

void TForm1::send_abandoned() {
  show_sending(false);
  const bool restart = sends_before_settings_ == 0;
  if (!restart) --sends_before_settings_;
  // As a send whose read failed: the text stays typed, the refresh stays stopped until the next
  // send or the settings restart it.
  run_handler([this] { throw EFOpenError(ChatFile); });
  send_waiting();
}

bool TForm1::waits_for_tick() const {
  // Until a tick has found the chat file since the settings last changed (the first start, a
  // tick that did not find it, an OK), ChatFile may name no file or the old one: an Enter waits
  // for the tick, as long as the timer is there to bring one that looks for the file.
  return loading_ || (!chat_found_ && Timer1->isActive() && NeedSettings != "1");
}

void TForm1::send_waiting() {
  if (sends_waiting_ == 0 || sending_ || waits_for_tick()) return;
  if (!chat_found_) {
    // No tick is coming to find the chat file (the timer was stopped, the settings are asked
    // for): the Enters that waited fail, once.
    show_message(kNoChatFileMessage);
    drop_waiting_sends();
    return;
  }
  --sends_waiting_;
  // Unless the room was left meanwhile (the session ended while a box was open).
  if (left_room_) {
    sends_waiting_ = 0;
  } else {
    run_handler([this] { Edit1KeyDown(kEnterKey, Qt::NoModifier); });
  }
  show_input_busy();
}

void TForm1::drop_waiting_sends() {
  sends_waiting_ = 0;
  sends_before_settings_ = sending_ ? std::min(sends_before_settings_, 1) : 0;
  show_input_busy();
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
  show_input_busy();
}

void TForm1::show_input_busy() {
  const bool busy = sending_ || sends_waiting_ > 0 || leaving_;
  Edit1->setReadOnly(busy);
  Edit1->setPalette(busy ? sending_palette_ : edit_palette_);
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

void TForm1::Seting1Click() {
  // The sends under way or waiting began before this and leave the timer stopped when they end.
  sends_before_settings_ = (sending_ ? 1 : 0) + sends_waiting_;
  stop_timer();
  Form2->show_window();
}

void TForm1::About1Click() { Form3->show_window(); }

void TForm1::Exit1Click() {
  {
    const Leaving leaving(this);
    await_room_idle();
    ChatPath = read_setting(SetPath, kChatPathLine);
    // The rewrite only adds an empty line: a chat file out of reach (held past the wait, over
    // the size limit) goes without it, and the leave that follows tells the error.
    try {
      if (room_file_there(ChatPath)) {
        stop_timer();
        rewrite_chat_file(ChatFile);
      }
    } catch (const FileError& e) {
      if (e.obstacle() == Obstacle::other) throw;
    }
  }
  close();
}

void TForm1::FormClose() {
  await_room_idle();
  LogPath = read_setting(SetPath, kLogPathLine);
  // A room left at a change of the settings whose leave failed is left first.
  if (leaving_chat_) leave_joined_room();
  if (!room_file_there(LogPath)) return;
  stop_timer();
  try {
    write_leave_line(ChatFile);
  } catch (const FileError& e) {
    if (e.obstacle() == Obstacle::other) throw;
    // The chat file is over the size limit or another copy held it past the wait: the count is
    // a file of its own, so this copy still takes its one away (and resets the room when it was
    // the last one out and the reset can be had); only the leave line is missing. The error is
    // shown and the window closes.
    const std::string error = e.what();
    try {
      count_out(ChatFile);
    } catch (const FileError&) {
      if (!counted_down_) throw;  // the count is still this copy's: the close is refused
    }
    boxes().error(error);
    return;
  }
  count_out(ChatFile);
}

void TForm1::follow_settings() {
  if (leaving_) return;  // the window is closing: the leave under way goes on as it began
  await_room_idle();
  // ChatFile is found anew, by a tick that comes at once: an Enter meanwhile waits for it.
  chat_found_ = false;
  struct TickAtOnce {
    TForm1* window;
    ~TickAtOnce() { QMetaObject::invokeMethod(window, &TForm1::on_tick, Qt::QueuedConnection); }
  } const tick{this};
  Settings now;
  on_worker([&] { now = read_settings(SetPath); });
  marks_->set_handle_name(now.handle_name);
  follow_chat_log(now);
}

TForm1::Settings TForm1::read_settings(const std::string& set_path) {
  const LineList settings = load(set_path);
  return {line(settings, kChatPathLine), line(settings, kHandleNameLine), line(settings, kLogPathLine)};
}

void TForm1::follow_chat_log(const Settings& now) {
  // The room is known by its files, not by how the settings spell their paths.
  bool same_log = false;
  bool same_chat = false;
  const std::string old_chat = leaving_chat_.value_or(ChatFile);
  on_worker([&] {
    same_log = joined_log_ && same_file(*joined_log_, now.log_path);
    same_chat = !old_chat.empty() && same_file(old_chat, now.chat_path);
  });
  if (same_log && !counted_down_) {
    // Still counted in the room the settings name: nothing changes. A leave of it that had
    // begun (a close that failed after its leave line) starts anew when the window closes.
    forget_leave();
    return;
  }
  const Leaving moving(this);  // no send and no tick while the copy changes rooms
  // The room moved into may use the chat file of the room left: the leave then writes its leave
  // line and counts down, but does not reset that chat file, which the new room still uses.
  if (joined_log_) {
    leave_keeps_chat_ = same_chat;
    leave_joined_room();
  }
  if (!room_file_there(now.log_path)) return;
  // The wait for another copy's hold of the chat log file fits the chat file's reset.
  std::int32_t count = 0;
  on_worker([&] { count = join(now.log_path, now.chat_path); });
  joined(now.log_path, count);
}

void TForm1::joined(const std::string& log, std::int32_t count) {
  Count = count;
  CountText = count_text(Count);
  joined_log_ = log;
}

void TForm1::leave_joined_room() {
  // The room is the chat file last used with the chat log file joined; the leave line goes
  // only into a chat file that is there (one that never was found has no one to tell).
  const std::string chat = leaving_chat_.value_or(ChatFile);
  leaving_chat_ = chat;
  const bool chat_there = !chat.empty() && room_file_there(chat);
  if (chat_there) write_leave_line(chat);
  count_out(chat_there && !leave_keeps_chat_ ? chat : std::string());
  joined_log_.reset();
  forget_leave();
}

void TForm1::forget_leave() {
  leaving_chat_.reset();
  leave_keeps_chat_ = false;
  leave_line_written_ = false;
  counted_down_ = false;
  counted_out_ = false;
}

bool TForm1::room_file_there(const std::string& path) {
  bool there = false;
  on_worker([&] {
    Refusal why{};
    there = FileHold::take(path, HoldMode::read, &why, FileKind::room).has_value();
    // Another copy's hold in the way is no sign that the file is missing.
    if (why == Refusal::held_by_reader || why == Refusal::held_by_writer) throw EFOpenError(path, Obstacle::held);
  });
  return there;
}

void TForm1::change_showing_lines(const std::function<void(ReadBack& back)>& change) {
  const LineList shown = Memo1->lines();
  const std::uint64_t shown_serial = Memo1->shown_serial();
  ReadBack back;
  back.room = DefaultEncoding;
  TranscriptView::Placement placed;
  std::exception_ptr error;
  try {
    on_worker([&] {
      std::exception_ptr failed;
      try {
        change(back);
      } catch (const std::exception&) {
        failed = std::current_exception();
      }
      if (back.read) placed = ready_for_view(back.lines, shown, shown_serial);
      if (failed) std::rethrow_exception(failed);
    });
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  // The lines read are shown before the error, as a load and a save in place would.
  if (back.read) {
    Memo1->set_room_encoding(back.room);
    show_transcript(std::move(back.lines), &placed);
  }
  if (error) std::rethrow_exception(error);
}

void TForm1::rewrite_chat_file(const std::string& chat) {
  const TextEncoding fallback = DefaultEncoding;
  change_showing_lines([&](ReadBack& back) {
    rewrite(chat, [&](const LineList& transcript) {
      back.read = true;
      back.lines = transcript;
      back.room = room_encoding(transcript, fallback);
    });
  });
}

void TForm1::write_leave_line(const std::string& chat) {
  if (leave_line_written_) return;
  const NameRead name = read_handle_name(SetPath);
  const TextEncoding fallback = DefaultEncoding;
  change_showing_lines([&](ReadBack& back) {
    prepend_line(
        chat,
        [&](const LineList& transcript) {
          back.read = true;
          back.room = room_encoding(transcript, fallback);
          if (name.error) std::rethrow_exception(name.error);
          return leave_line(name.text, back.room);
        },
        &back.lines);
  });
  HandleName = name.text;
  leave_line_written_ = true;
}

// Takes this copy's one from the chat log file it joined and, at 0, resets chat under that
// file's hold; an empty chat means there is no chat file to reset. A copy that did not join
// takes nothing away and resets nothing. When an earlier attempt counted down but its reset
// failed, only the reset is tried again, and only while the room is still empty.
void TForm1::count_out(const std::string& chat) {
  if (!joined_log_ || counted_out_ || !room_file_there(*joined_log_)) return;
  const std::string log = *joined_log_;
  const bool counted_down = counted_down_;
  const std::int32_t count = Count;
  std::optional<std::int32_t> written;  // the count written, once it is
  std::exception_ptr error;
  try {
    on_worker([&] {
      if (!counted_down && chat.empty()) {
        written = count_down(log);
      } else if (!counted_down) {
        count_down_and_reset(chat, log, [&](std::int32_t n) { written = n; });
      } else if (count == 0 && !chat.empty()) {
        reset_if_empty(chat, log);
      }
    });
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (written) take_count(*written);
  if (error) std::rethrow_exception(error);
  counted_out_ = true;
}

void TForm1::take_count(std::int32_t count) {
  Count = count;
  CountText = count_text(Count);
  counted_down_ = true;
}

void TForm1::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (leaving_) return;  // a leave is under way; it closes the window when it is done
  if (!left_room_) {
    bool left = false;
    {
      const Leaving leaving(this);
      left = close_refused_ ? leave_or_ask() : run_handler([this] { FormClose(); });
    }
    if (!left && end_after_leave_) {
      leave_quietly();  // the session ended meanwhile: what can still be done of the leave
      left = true;
    }
    if (!left) {
      close_refused_ = true;  // the next attempt offers to close without leaving
      return;
    }
    left_room_ = true;
  }
  event->accept();
  QCoreApplication::quit();
}

bool TForm1::leave_or_ask() {
  try {
    FormClose();
    return true;
  } catch (const std::exception& e) {
    return boxes().close_without_leaving(e.what());
  }
}

void TForm1::end_session() {
  leave_quietly();
  QCoreApplication::quit();
}

void TForm1::leave_quietly() {
  quiet_ = true;  // no one is left to answer: the waits below hold this thread
  if (leaving_) {
    end_after_leave_ = true;  // the leave under way finishes, then the program ends
    return;
  }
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
    chat = leaving_chat_ ? *leaving_chat_ : ChatFile.empty() ? read_setting(SetPath, kChatPathLine) : ChatFile;
    if (!room_file_there(chat)) chat.clear();
  } catch (const std::exception&) {
    chat.clear();
  }
  try {
    count_out(chat);
  } catch (const std::exception&) {
  }
}

void TForm1::await_room_idle() {
  // What follows a send may start the next one (an Enter pressed during it), and a tick's end
  // may start a waiting send.
  while (sending_ || loading_) {
    if (quiet_) {
      worker_->wait_idle();
      deliver_results();
    } else {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
}

void TForm1::on_worker(const std::function<void()>& job) {
  bool done = false;
  std::exception_ptr error;
  worker_->run([&] {
    try {
      job();
    } catch (const std::exception&) {
      error = std::current_exception();
    }
    hand_back([&done] { done = true; });
  });
  while (!done) {
    if (quiet_) {
      worker_->wait_idle();
      deliver_results();
    } else {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
  if (error) std::rethrow_exception(error);
}

TForm1::Leaving::Leaving(TForm1* window) : window_(window) {
  window_->leaving_ = true;
  window_->show_input_busy();
  window_->Edit1->setPlaceholderText(QString::fromUtf8(kLeavingText));
  window_->setCursor(Qt::BusyCursor);
}

TForm1::Leaving::~Leaving() {
  window_->leaving_ = false;
  window_->show_input_busy();
  window_->Edit1->setPlaceholderText(QString());
  window_->unsetCursor();
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The first tick comes as soon as the window is up, so that ChatFile is known before the
  // user can have typed a line, rather than a second later.
  if (!ticked_) QMetaObject::invokeMethod(this, &TForm1::on_tick, Qt::QueuedConnection);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Memo1 && types_text(*event)) {
    // The transcript takes no text: what is typed there goes on in the input line, which takes
    // the focus. The transcript's own keys (arrows, pages, Home/End, Ctrl+A, Ctrl+C) type none.
    Edit1->setFocus(Qt::OtherFocusReason);
    if (to_input_method(*event)) {
      hand_on_waiting_keys();
    } else {
      QApplication::sendEvent(Edit1, event);
    }
    return true;
  }
  // A key that went by the input method while the transcript still had the focus goes to it
  // now, in its turn (hand_on_waiting_keys).
  if (watched == Edit1 && handing_on_ && to_input_method(*event)) return true;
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

bool TForm1::types_text(const QEvent& event) {
  if (event.type() == QEvent::InputMethod) {
    const auto& text = static_cast<const QInputMethodEvent&>(event);
    return !text.commitString().isEmpty() || !text.preeditString().isEmpty();
  }
  if (event.type() != QEvent::KeyPress) return false;
  const auto& key = static_cast<const QKeyEvent&>(event);
  if ((key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0) return false;
  return !key.text().isEmpty() && key.text().front().isPrint();
}

bool TForm1::to_input_method(const QEvent& event) {
  // The platform hands each key to its input context before any widget sees it; a key typed at
  // the transcript went by it while the transcript, which takes no input method, had the focus.
  // Handed to it again now that the input line has the focus, the key composes as if typed
  // there. A key the input method takes but does not use it hands back as a key of its own.
  if (event.type() != QEvent::KeyPress && event.type() != QEvent::KeyRelease) return false;
  QPlatformInputContext* context = QGuiApplicationPrivate::platformIntegration()->inputContext();
  return context != nullptr && context->filterEvent(&event);
}

void TForm1::hand_on_waiting_keys() {
  // Keys typed right after the one that moved the focus may have gone by the input method
  // before it moved, and wait to be delivered: delivered now, each is handed to the input
  // method in its turn (eventFilter), so that none is typed raw or ahead of the ones before it.
  // Keys that come in later meet the input method with the input line focused.
  if (handing_on_) return;  // they are being delivered already
  const QScopedValueRollback<bool> handing(handing_on_, true);
  QWindowSystemInterface::flushWindowSystemEvents();
}

void TForm1::on_key(const QKeyEvent* event) {
  if (leaving_) return;  // nothing new is sent into a room being left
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
  sends_before_settings_ = 0;  // started again: no send still leaves it stopped
  if (Timer1->isActive()) return;
  Timer1->start();
  if (!Timer1->isActive()) throw std::runtime_error(kNoTimerMessage);
}

void TForm1::stop_timer() {
  ++timer_generation_;
  Timer1->stop();
}

bool TForm1::timer_running() const { return Timer1->isActive(); }

void TForm1::show_transcript(LineList lines, const TranscriptView::Placement* placed) {
  shown_stamp_ = FileStamp{};  // the chat file is about to change: the next tick loads it
  display(std::move(lines), placed);
}

void TForm1::display(LineList lines, const TranscriptView::Placement* placed) {
  LineList replaced;
  const bool changed = Memo1->show_lines(std::move(lines), &replaced, placed);
  // The lines replaced go to the worker, to be freed or reused there: their buffer and line
  // index may be a gigabyte, whose freeing alone would hold the window. Lines made around the
  // ones they replace share their buffer, which stays with the lines shown; only the index goes.
  reuse_storage(std::move(replaced));
  if (!changed) return;
  find_bar_->lines_shown();
  unread_->lines_shown();
}

std::string TForm1::transcript_text() const { return std::string(Memo1->lines().text()); }

std::string TForm1::input_text() const { return from_widget(as_one_line(Edit1->text())); }

void TForm1::clear_input() { Edit1->clear(); }

void TForm1::show_message(const std::string& text) { boxes().message(text); }

}  // namespace velodi::ui
