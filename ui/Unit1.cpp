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
#include <stdexcept>

#include "Unit2.h"
#include "Unit3.h"
#include "boxes.h"
#include "errors.h"
#include "input_line.h"
#include "line_file.h"
#include "pictures.h"
#include "room.h"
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

TForm1::TForm1(std::string exe_dir, TextEncoding default_encoding) : QMainWindow(nullptr) {
  Form1 = this;
  build_design();
  ExeDir = std::move(exe_dir);
  DefaultEncoding = default_encoding;
  construct();
}

TForm1::~TForm1() {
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
  // already on its way when the timer stopped is dropped.
  if (in_tick_ || !Timer1->isActive()) return;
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
  if (!probe(ChatPath, FileKind::room)) {
    show_message(kNoChatFileMessage);
    NeedSettings = "1";
    return;
  }
  ChatFile = read_setting(SetPath, kChatPathLine);
  // Nothing is read or drawn when the chat file is as it was at the last load shown; the hold
  // is still taken, so waits and errors are those of a load.
  if (auto lines = load_if_changed(ChatFile, &shown_stamp_, FileKind::room)) display(std::move(*lines));
}

std::function<std::string()> TForm1::handle_name_reader() {
  std::string name;
  std::exception_ptr error;
  try {
    name = read_setting(SetPath, kHandleNameLine);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  return [this, name, error] {
    if (error) std::rethrow_exception(error);
    HandleName = name;
    return HandleName;
  };
}

void TForm1::Edit1KeyDown(int key, Qt::KeyboardModifiers /*shift*/) {
  if (key != kEnterKey) return;
  stop_timer();
  const auto handle_name = handle_name_reader();
  const std::string input = input_text();
  prepend_own_line([&](TextEncoding room) { return entry_line(handle_name(), input, room); });
  clear_input();
  Memo1->go_to_top();  // where the line just sent will stand
  start_timer();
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
  ChatPath = read_setting(SetPath, kChatPathLine);
  if (probe(ChatPath, FileKind::room)) {
    stop_timer();
    rewrite(ChatFile, [this](const LineList& transcript) { show_transcript(transcript); });
  }
  close();
}

void TForm1::FormClose() {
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

void TForm1::stop_timer() { Timer1->stop(); }

bool TForm1::timer_running() const { return Timer1->isActive(); }

void TForm1::show_transcript(LineList lines) {
  shown_stamp_ = FileStamp{};  // the chat file is about to change: the next tick loads it
  display(std::move(lines));
}

void TForm1::display(LineList lines) {
  if (Memo1->show_lines(std::move(lines)) && !isActiveWindow()) QApplication::alert(this);
}

std::string TForm1::transcript_text() const { return Memo1->lines().text(); }

std::string TForm1::input_text() const { return from_widget(as_one_line(Edit1->text())); }

void TForm1::clear_input() { Edit1->clear(); }

void TForm1::show_message(const std::string& text) { boxes().message(text); }

}  // namespace velodi::ui
