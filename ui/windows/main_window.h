// The main chat window: the transcript, the input line and the menu, a shell over the room
// session (room_session.h), which owns what the copy does in its room. The window passes the
// user's actions in (the timer's ticks come to the session itself) and shows what the session
// hands back: lines, boxes, the input line's state, the notice. It holds no state of the room.
#pragma once

#include <QMainWindow>
#include <QPalette>
#include <QString>
#include <memory>
#include <string>

#include "line_list.h"
#include "room_session.h"
#include "room_shell.h"
#include "room_text.h"
#include "transcript_view.h"

class QAction;
class QKeyEvent;
class QLineEdit;
class QMenu;
class QTimer;

namespace velodi::ui {

class FindBar;
class LineMarks;
class RoomWatch;
class StallWatch;
class TranscriptView;
class UnreadLines;
using session::RoomSession;

class MainWindow : public QMainWindow, public session::RoomShell {
  Q_OBJECT

 public:
  // Builds the window and starts its room session (RoomSession::construct), which raises the
  // errors of set.dat, the chat log file and the join; the caller ends the program then.
  // exe_dir is the program folder, ending with "/"; default_encoding is what this copy writes
  // into a room none of whose lines is above ASCII.
  explicit MainWindow(std::string exe_dir, TextEncoding default_encoding = TextEncoding::utf8);
  ~MainWindow() override;

  // The room session this window shows.
  RoomSession& session() { return *session_; }
  const RoomSession& session() const { return *session_; }

  // The handlers, named as in the design; each passes the action to the session.
  void Timer1Timer() { session_->Timer1Timer(); }
  // A key went down in the input line: Enter (with any modifiers) sends.
  void Edit1KeyDown(int key, Qt::KeyboardModifiers shift);
  void Seting1Click() { session_->Seting1Click(); }
  // Menu "About": shows the About box.
  void About1Click();
  // Menu "Exit": the session's Exit, then the window closes.
  void Exit1Click();
  void FormClose() { session_->FormClose(); }
  void follow_settings() { session_->follow_settings(); }
  void finish_pending() { session_->finish_pending(); }
  void start_timer() { session_->start_timer(); }
  void stop_timer() { session_->stop_timer(); }
  bool timer_running() const { return session_->timer_running(); }
  bool leaving() const { return session_->leaving(); }
  bool sending() const { return session_->sending(); }
  bool loading() const { return session_->loading(); }
  int sends_waiting() const { return session_->sends_waiting(); }
  void end_session() { session_->end_session(); }
  void leave_quietly() { session_->leave_quietly(); }

  std::string transcript_text() const;
  // The input line's text as it is sent: one line, each line break in it a space.
  std::string input_text() const;

  // Controls, named as in the design.
  TranscriptView* Memo1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QTimer* Timer1 = nullptr;  // the session's
  QMenu* Menu1 = nullptr;
  QAction* Seting1 = nullptr;
  QAction* N1 = nullptr;
  QAction* Exit1 = nullptr;
  QMenu* Help1 = nullptr;
  QAction* About1 = nullptr;

  // What the window adds to the transcript: the find bar, the links and marked lines, and the
  // lines that came while the window was not active (with the desktop's notices of them).
  FindBar* find_bar() const { return find_bar_; }
  LineMarks* line_marks() const { return marks_; }
  UnreadLines* unread_lines() const { return unread_; }

  // What the session asks of its shell (room_shell.h).
  bool guarded(const std::function<void()>& handler) override;
  void message(const std::string& text) override;
  void error(const std::string& text) override;
  bool close_without_leaving(const std::string& error) override;
  void ask_settings() override;
  Shown shown() const override;
  LineList show_lines(LineList lines, TextEncoding room, const LinePlacement* placed) override;
  void show_finding(const session::RoomFinding& finding) override;
  void handle_name_is(const std::string& name) override;
  void wrote(std::string line) override;
  Typed typed() const override;
  void sent(const QString& typed) override;
  void show_busy(bool busy, bool leaving) override;
  void send_started(std::shared_ptr<session::SendTicket> ticket) override;
  void send_ended() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_design();
  void on_key(const QKeyEvent* event);
  // Whether an event types text: a key with text (no Ctrl, Alt or Meta held) or an input
  // method's text.
  static bool types_text(const QEvent& event);
  // Hands a key typed at the transcript to the platform's input method, the input line having
  // the focus; answers whether the input method took it.
  static bool to_input_method(const QEvent& event);
  // Delivers the keys that went by the input method with the transcript focused, handing each
  // to it as well.
  void hand_on_waiting_keys();
  void keep_right_margins();
  void clear_input();

  QPalette edit_palette_;     // the input line as it looks when it takes keys
  QPalette sending_palette_;  // and greyed, while a send is under way
  bool composing_ = false;   // an input-method composition is in progress in Edit1
  bool handing_on_ = false;  // keys that went by the input method are being handed to it
  bool shows_leaving_ = false;  // the input line says the window is leaving
  // The share's notice and the watch over a share that has stopped answering.
  std::unique_ptr<RoomWatch> watch_;
  StallWatch* stall_ = nullptr;
  FindBar* find_bar_ = nullptr;
  LineMarks* marks_ = nullptr;
  UnreadLines* unread_ = nullptr;
  std::unique_ptr<RoomSession> session_;  // last: it goes first, its worker's jobs finished
};

// The main window, from the start of its construction to the end of the program.
extern MainWindow* the_main_window;

}  // namespace velodi::ui
