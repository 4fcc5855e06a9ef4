// The main chat window: joins the room when it is created, reloads the transcript from the chat
// file every second, sends the user's lines with Enter, and leaves the room when it closes.
//
// Each handler is a straight sequence of steps over the room files. Errors are exceptions that
// abort the handler; the caller (run_handler) shows them in the error box. The settings are
// read anew from set.dat whenever a handler needs one, except that sending, Exit and leaving
// load and save the chat file under ChatFile, the path taken by the last tick that found it.
//
// The two steps that read a whole chat file, a tick's load of a changed file and a send's
// read-modify-write, run on the room worker, so that the window keeps answering while a large
// file comes from a slow share; the rest of each sequence stays on the window's thread, and
// what follows the slow step (showing the lines, the error box, clearing the input, starting
// the timer) runs when its outcome comes back, in the order the operations were asked for.
#pragma once

#include <QMainWindow>
#include <QPalette>
#include <QString>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "file_hold.h"
#include "line_list.h"
#include "room_text.h"

class QAction;
class QKeyEvent;
class QLineEdit;
class QMenu;
class QTimer;

namespace velodi::ui {

class RoomWatch;
class RoomWorker;
class TranscriptView;

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the window and runs its construction: reads set.dat from exe_dir (the program
  // folder, ending with "/"), asks for the settings on a first start, or else reports missing
  // files and joins the room; then deletes the first-run marker and starts the timer. Raises
  // the errors of set.dat, the chat log file and the join; the caller ends the program then.
  // default_encoding is what this copy writes into a room none of whose lines is above ASCII.
  explicit TForm1(std::string exe_dir, TextEncoding default_encoding = TextEncoding::utf8);
  ~TForm1() override;

  // The refresh: opens the settings dialog while settings are needed, reports a missing
  // set.dat or chat file, and otherwise reloads the chat file into the transcript. The chat
  // file's probe and load run on the worker; what they found (message, lines, error) is shown
  // when they come back, unless the timer was stopped meanwhile.
  void Timer1Timer();
  // A key went down in the input line: Enter (with any modifiers) sends. The send's load and
  // save run on the worker, the input line read-only and greyed meanwhile; an Enter during a
  // send sends after it, with the input as it is then.
  void Edit1KeyDown(int key, Qt::KeyboardModifiers shift);
  // Menu "Seting": stops the refresh and shows the settings dialog.
  void Seting1Click();
  // Menu "About": shows the About box.
  void About1Click();
  // Menu "Exit": after the operation under way, rewrites the chat file (when it exists), then
  // closes the window.
  void Exit1Click();
  // The leave sequence, run at every attempt to close the window, after the operation under
  // way.
  void FormClose();

  // Waits for the room operations under way or queued on the worker and runs, on this thread,
  // what follows each of them (lines shown, boxes, the input cleared, the timer started).
  void finish_pending();
  // Whether a send is under way, and whether a tick's load is.
  bool sending() const { return sending_; }
  bool loading() const { return loading_; }

  // Starts the timer; starting a running timer changes nothing. Raises when no timer is left.
  void start_timer();
  void stop_timer();
  bool timer_running() const;

  // Leaves the room because the desktop session is ending, then ends the program.
  void end_session();
  // Leaves the room because the desktop session is ending, once. As the program ends anyway,
  // the count step (and the reset of an empty room) runs even when the leave sequence failed
  // before it (before the first tick, say), so that the room's count stays right; as in the
  // leave, only the chat log file joined in this run is counted down. An error is not shown,
  // as no one is left to read it.
  void leave_quietly();

  // Window operations the handlers use. show_transcript shows lines loaded by a send, Exit or
  // the leave.
  void show_transcript(LineList lines);
  std::string transcript_text() const;
  // The input line's text as it is sent: one line, each line break in it a space.
  std::string input_text() const;
  void clear_input();

  // The program's own fields.
  std::string ExeDir;
  std::string SetPath;
  std::string MarkerPath;
  std::string ChatPath;
  std::string ChatFile;
  std::string HandleName;
  std::string LogPath;
  std::string CountText;
  std::int32_t Count = 0;
  std::string NeedSettings;
  // The encoding of the lines this copy writes into a room that has no line above ASCII; a
  // room that has one is written in that line's encoding.
  TextEncoding DefaultEncoding = TextEncoding::utf8;

  // Controls, named as in the design.
  TranscriptView* Memo1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QTimer* Timer1 = nullptr;
  QMenu* Menu1 = nullptr;
  QAction* Seting1 = nullptr;
  QAction* N1 = nullptr;
  QAction* Exit1 = nullptr;
  QMenu* Help1 = nullptr;
  QAction* About1 = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_design();
  void construct();
  void on_tick();
  void on_key(const QKeyEvent* event);
  void keep_right_margins();
  void show_message(const std::string& text);
  // The handle name from set.dat, read before the chat file is held so that two files are
  // never held at once; an error reading it is raised where the sequence reads it.
  struct NameRead {
    std::string text;
    std::exception_ptr error;
  };
  NameRead read_handle_name() const;
  std::function<std::string()> handle_name_reader();
  // Writes a line of this copy's own at the top of the chat file, made by own_line in the
  // room's encoding as the lines read show it. A line with a character that the encoding has
  // no place for is refused (EEncodingError) before anything is written; the refresh goes on.
  void prepend_own_line(const std::function<std::string(TextEncoding room)>& own_line);
  // The leave's steps. Each one that has run is remembered, so that a leave that failed part
  // way goes on from the failed step at the next attempt to close.
  void write_leave_line();
  void count_out(const std::string& chat);
  void take_count(std::int32_t count);

  // What a load or a send on the worker found (defined with the sequences).
  struct Loaded;
  struct Sent;
  // The tick's load of ChatFile, on the worker; loaded() shows what it found.
  void reload();
  void loaded(Loaded outcome, std::uint64_t generation);
  // What follows a send's read-modify-write: lines, HandleName, error, input, timer.
  void sent(Sent outcome, const QString& typed);
  // Removes from the input line the text that was sent, when it still starts with it.
  void clear_sent(const QString& typed);
  // Marks the input line as busy while a send is under way.
  void show_sending(bool sending);
  // Queues then() to run on the window's thread; called on the worker.
  void hand_back(std::function<void()> then);
  // Runs the outcomes handed back, in order.
  void deliver_results();
  // Gives the storage of lines no longer shown to the worker, for the next load to read into.
  void reuse_storage(LineList lines);

  // Shows lines in the transcript, asking for attention when they are new and the window is
  // not active.
  void display(LineList lines);

  // The chat file as it was at the last load that the transcript shows; a tick that finds it
  // the same reads and draws nothing. Empty after a send, Exit or leave showed lines.
  FileStamp shown_stamp_;
  bool in_tick_ = false;     // a tick (and any box it opened) is still running
  bool loading_ = false;     // a tick's load is under way, or the box its error opened
  bool sending_ = false;     // a send's read-modify-write is under way
  int sends_waiting_ = 0;    // Enters pressed during a send, each to send after it
  // Counts the stops of the timer: a load that comes back with an older count is not shown.
  std::uint64_t timer_generation_ = 0;
  QPalette edit_palette_;     // the input line as it looks when it takes keys
  QPalette sending_palette_;  // and greyed, while a send is under way

  // Outcomes handed back by the worker, waiting to run on the window's thread.
  std::mutex results_mutex_;
  std::deque<std::function<void()>> results_;
  // Storage for the next load to read into; used only by jobs on the worker.
  LineList::Storage spare_;
  std::unique_ptr<RoomWorker> worker_;
  // The share's notice and the check that this copy's posts stay in the chat file.
  std::unique_ptr<RoomWatch> watch_;
  bool composing_ = false;   // an input-method composition is in progress in Edit1
  bool left_room_ = false;   // the leave has run; closing needs nothing more
  // The chat log file this copy added one to in this run, if it joined: the leave takes one
  // from that file only, whatever the settings name by then.
  std::optional<std::string> joined_log_;
  bool leave_line_written_ = false;  // the leave line is on top of the chat file
  bool counted_down_ = false;        // the leave's count step has run
  bool counted_out_ = false;         // the count step and the reset at 0 have both run
};

// The main window, from the start of its construction to the end of the program.
extern TForm1* Form1;

}  // namespace velodi::ui
