#include "main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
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
#include <utility>

#include "about_box.h"
#include "errors.h"
#include "boxes.h"
#include "find_bar.h"
#include "font_check.h"
#include "input_line.h"
#include "line_marks.h"
#include "pictures.h"
#include "room_notice.h"
#include "room_watch.h"
#include "settings_dialog.h"
#include "stall_watch.h"
#include "transcript_view.h"
#include "unread_lines.h"
#include "widget_text.h"
#include "window_style.h"

namespace velodi::ui {

MainWindow* the_main_window = nullptr;

namespace {

// What the input line says while the window leaves the room.
constexpr const char* kLeavingText = "退室しています…";
// The notice of a write refused by a full disk, under its key.
const QString kDiskFullKey = QStringLiteral("disk-full");
constexpr const char* kDiskFullText =
    "ディスクがいっぱいのため、チャットファイルに書き込めませんでした。部屋の行はそのまま残っています。"
    "空きを作ってから、もう一度送信してください。";

// The notice of a system without a font that holds Japanese, under its key.
const QString kNoJapaneseFontKey = QStringLiteral("no-japanese-font");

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

}  // namespace

MainWindow::MainWindow(std::string exe_dir, TextEncoding default_encoding)
    : QMainWindow(nullptr), session_(std::make_unique<RoomSession>(this, std::move(exe_dir), default_encoding)) {
  the_main_window = this;
  build_design();
  session_->construct();
}

MainWindow::~MainWindow() {
  session_.reset();  // what is queued on its worker still runs to its end; its outcome is not shown
  if (the_main_window == this) the_main_window = nullptr;
}

void MainWindow::build_design() {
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
  // Without a font that holds Japanese the windows' Japanese is boxes: said once, in the notice.
  if (!japanese_font_installed()) watch_->notice()->show_notice(kNoJapaneseFontKey, missing_japanese_font_text());
  stall_ = new StallWatch(session_->worker(), watch_->notice(), [this] { session_->send_abandoned(); }, this);
  edit_palette_ = Edit1->palette();
  sending_palette_ = edit_palette_;
  sending_palette_.setColor(QPalette::Base, edit_palette_.color(QPalette::Window));
  sending_palette_.setColor(QPalette::Text, edit_palette_.color(QPalette::Disabled, QPalette::Text));
  // The window is never made so low that the input line is cut off.
  client->setMinimumHeight(Edit1->geometry().bottom() + 1);
  marks_ = new LineMarks(Memo1);
  find_bar_ = new FindBar(Memo1, this);
  unread_ = new UnreadLines(this, Memo1, marks_);

  Timer1 = &session_->Timer1;
  connect(Seting1, &QAction::triggered, this, [this] { guarded([this] { Seting1Click(); }); });
  connect(About1, &QAction::triggered, this, [this] { guarded([this] { About1Click(); }); });
  connect(Exit1, &QAction::triggered, this, [this] { guarded([this] { Exit1Click(); }); });

  resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (!session_->close_requested()) return;
  event->accept();
  QCoreApplication::quit();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  session_->window_shown();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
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

bool MainWindow::types_text(const QEvent& event) {
  if (event.type() == QEvent::InputMethod) {
    const auto& text = static_cast<const QInputMethodEvent&>(event);
    return !text.commitString().isEmpty() || !text.preeditString().isEmpty();
  }
  if (event.type() != QEvent::KeyPress) return false;
  const auto& key = static_cast<const QKeyEvent&>(event);
  if ((key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0) return false;
  return !key.text().isEmpty() && key.text().front().isPrint();
}

bool MainWindow::to_input_method(const QEvent& event) {
  // The platform hands each key to its input context before any widget sees it; a key typed at
  // the transcript went by it while the transcript, which takes no input method, had the focus.
  // Handed to it again now that the input line has the focus, the key composes as if typed
  // there. A key the input method takes but does not use it hands back as a key of its own.
  if (event.type() != QEvent::KeyPress && event.type() != QEvent::KeyRelease) return false;
  QPlatformInputContext* context = QGuiApplicationPrivate::platformIntegration()->inputContext();
  return context != nullptr && context->filterEvent(&event);
}

void MainWindow::hand_on_waiting_keys() {
  // Keys typed right after the one that moved the focus may have gone by the input method
  // before it moved, and wait to be delivered: delivered now, each is handed to the input
  // method in its turn (eventFilter), so that none is typed raw or ahead of the ones before it.
  // Keys that come in later meet the input method with the input line focused.
  if (handing_on_) return;  // they are being delivered already
  const QScopedValueRollback<bool> handing(handing_on_, true);
  QWindowSystemInterface::flushWindowSystemEvents();
}

void MainWindow::on_key(const QKeyEvent* event) {
  if (session_->leaving()) return;  // nothing new is sent into a room being left
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // An Enter that only confirms an input-method composition is not a send.
  if (enter && composing_) return;
  const int key = enter ? kEnterKey : event->key();
  const Qt::KeyboardModifiers shift = event->modifiers();
  run_handler([this, key, shift] { Edit1KeyDown(key, shift); });
}

void MainWindow::keep_right_margins() {
  // The transcript and the input line widen and narrow with the window; heights stay.
  const int width = centralWidget()->width();
  Memo1->resize(width - kMemoRightMargin, Memo1->height());
  Edit1->resize(width - kEditRightMargin, Edit1->height());
}

std::string MainWindow::transcript_text() const { return std::string(Memo1->lines().text()); }

std::string MainWindow::input_text() const { return from_widget(as_one_line(Edit1->text())); }

void MainWindow::clear_input() { Edit1->clear(); }

void MainWindow::Edit1KeyDown(int key, Qt::KeyboardModifiers /*shift*/) {
  if (key == kEnterKey) session_->enter();
}

void MainWindow::About1Click() { the_about_box->show_window(); }

void MainWindow::Exit1Click() {
  session_->Exit1Click([this] { close(); });
}

bool MainWindow::guarded(const std::function<void()>& handler) {
  return run_handler([&] {
    try {
      handler();
    } catch (const EWriteError& e) {
      // The box says only that the write failed; the notice says why, and stays until a post
      // gets through.
      if (e.disk_full()) watch_->notice()->show_notice(kDiskFullKey, QString::fromUtf8(kDiskFullText));
      throw;
    }
  });
}

void MainWindow::message(const std::string& text) { boxes().message(text); }

void MainWindow::error(const std::string& text) { boxes().error(text); }

bool MainWindow::close_without_leaving(const std::string& error) { return boxes().close_without_leaving(error); }

void MainWindow::ask_settings() { the_settings_dialog->show_window(); }

MainWindow::Shown MainWindow::shown() const { return {Memo1->lines(), Memo1->shown_serial()}; }

LineList MainWindow::show_lines(LineList lines, TextEncoding room, const LinePlacement* placed) {
  Memo1->set_room_encoding(room);
  LineList replaced;
  const bool changed = Memo1->show_lines(std::move(lines), &replaced, placed);
  // The find bar's matches and the unread lines follow the lines shown (the unread lines ask
  // for attention while the window is not active).
  if (changed) {
    find_bar_->lines_shown();
    unread_->set_chat_file(session_->ChatFile);
    unread_->lines_shown();
  }
  return replaced;
}

void MainWindow::show_finding(const session::RoomFinding& finding) { watch_->show(finding); }

void MainWindow::handle_name_is(const std::string& name) { marks_->set_handle_name(name); }

void MainWindow::wrote(std::string line) { unread_->wrote(std::move(line)); }

MainWindow::Typed MainWindow::typed() const { return {Edit1->text(), input_text()}; }

void MainWindow::sent(const QString& typed) {
  watch_->notice()->withdraw(kDiskFullKey);
  const QString now = Edit1->text();
  if (now == typed) {
    clear_input();
  } else if (now.startsWith(typed)) {
    Edit1->setText(now.mid(typed.size()));
  }
  Memo1->go_to_top();  // where the line just sent will stand
}

void MainWindow::show_busy(bool busy, bool leaving) {
  Edit1->setReadOnly(busy);
  Edit1->setPalette(busy ? sending_palette_ : edit_palette_);
  if (leaving == shows_leaving_) return;
  shows_leaving_ = leaving;
  Edit1->setPlaceholderText(leaving ? QString::fromUtf8(kLeavingText) : QString());
  if (leaving) {
    setCursor(Qt::BusyCursor);
  } else {
    unsetCursor();
  }
}

void MainWindow::send_started(std::shared_ptr<session::SendTicket> ticket) { stall_->send_started(std::move(ticket)); }

void MainWindow::send_ended() { stall_->send_ended(); }


}  // namespace velodi::ui
