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
struct RoomFinding;
class RoomWorker;
class StallWatch;
class TranscriptView;
class UnreadLines;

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
  // set.dat or chat file, and otherwise reloads the chat file into the transcript. The reads of
  // set.dat and the chat file's probe and load run on the worker; what they found (messages,
  // lines, error) is shown when they come back, the lines only unless the timer was stopped
  // meanwhile.
  void Timer1Timer();
  // A key went down in the input line: Enter (with any modifiers) sends. The send's load and
  // save run on the worker, the input line read-only and greyed meanwhile; an Enter during a
  // send sends after it, with the input as it is then.
  void Edit1KeyDown(int key, Qt::KeyboardModifiers shift);
  // Menu "Seting": stops the refresh and shows the settings dialog. A send under way (or
  // waiting) when it is chosen leaves the timer stopped when it ends.
  void Seting1Click();
  // Menu "About": shows the About box.
  void About1Click();
  // Menu "Exit": after the operation under way, rewrites the chat file (when it exists), then
  // closes the window. A chat file out of reach (held past the wait, over the size limit) is
  // not rewritten, and the leave tells why.
  void Exit1Click();
  // The leave sequence, run at every attempt to close the window, after the operation under
  // way. A room left at a change of the settings whose leave failed is left first. When the
  // leave line cannot be written because the chat file is over the size limit or held past the
  // wait, the count step still runs, the error is shown and the close goes on; any other error
  // is raised (the close is refused).
  //
  // Exit's and the leave's reads and writes run on the worker while this thread's event loop
  // runs: the window paints and answers meanwhile, and its input line says it is leaving. A
  // close that comes meanwhile is dropped; after a close that failed, the next one that fails
  // again asks whether to close without leaving.
  void FormClose();
  // After the settings dialog's OK: the chat file is found anew by a tick queued at once (an
  // Enter waits for it), the handle name is taken for the marked lines (read on the worker),
  // and this copy is kept counted in the chat log file the settings name now. A copy counted in
  // another one leaves that room first (the leave line into the chat file last used, the count
  // down, the reset at 0 unless the settings' chat file is that same file); a copy not counted
  // anywhere then joins the named file when it is there. Files are compared as files: the same
  // chat log file by another path changes nothing. Raises the errors of set.dat, of the leave's
  // steps (the copy stays counted in the old room, and the close or the next OK tries again)
  // and of the join (the copy stays uncounted).
  void follow_settings();

  // Waits for the room operations under way or queued on the worker and runs, on this thread,
  // what follows each of them (lines shown, boxes, the input cleared, the timer started). It
  // holds this thread meanwhile; for tests and the end of the program.
  void finish_pending();
  // Whether Exit or the leave is under way.
  bool leaving() const { return leaving_; }
  // Whether a send is under way, whether a tick's load is, and how many Enters wait to send.
  bool sending() const { return sending_; }
  bool loading() const { return loading_; }
  int sends_waiting() const { return sends_waiting_; }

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
  // the leave; placed, if given, is where the lines shown stand in them (see display).
  void show_transcript(LineList lines, const TranscriptView::Placement* placed = nullptr);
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

  // What the window adds to the transcript: the find bar, the links and marked lines, and the
  // lines that came while the window was not active (with the desktop's notices of them).
  FindBar* find_bar() const { return find_bar_; }
  LineMarks* line_marks() const { return marks_; }
  UnreadLines* unread_lines() const { return unread_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_design();
  void construct();
  void on_tick();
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
  void show_message(const std::string& text);
  // The handle name from set.dat, read before the chat file is held so that two files are
  // never held at once; an error reading it is raised where the sequence reads it.
  struct NameRead {
    std::string text;
    std::exception_ptr error;
  };
  static NameRead read_handle_name(const std::string& set_path);
  // The three settings of set.dat. Raises as load and line do.
  struct Settings {
    std::string chat_path;
    std::string handle_name;
    std::string log_path;
  };
  static Settings read_settings(const std::string& set_path);
  // The settings' chat log file, followed as follow_settings says.
  void follow_chat_log(const Settings& now);
  // What a change of the chat file read, to be shown: the lines and the room's encoding.
  struct ReadBack {
    bool read = false;  // the file was read (the lines are to be shown)
    LineList lines;
    TextEncoding room = TextEncoding::utf8;
  };
  // Runs change on the worker as on_worker does; what it read is made ready for the view there
  // and shown, in the room's encoding, before the error change raised, if any, is raised again.
  void change_showing_lines(const std::function<void(ReadBack& back)>& change);
  // Exit's rewrite of the chat file, on the worker; the lines read are shown, then an error
  // is raised.
  void rewrite_chat_file(const std::string& chat);
  // Whether the room file at path is there, probed on the worker. Raises EFOpenError when
  // another copy held it past the wait.
  bool room_file_there(const std::string& path);
  // Runs job on the worker, after what is queued there, and this thread's event loop until it
  // is done (or, once the session is ending, waits for it); raises what job raised. job must
  // not touch the window.
  void on_worker(const std::function<void()>& job);
  // Runs this thread's event loop (or waits, once the session is ending) until no send and no
  // tick's load is under way.
  void await_room_idle();
  // A close after one that failed: the leave again, and when it fails, the box that asks
  // whether to close without leaving. Answers whether the window may close.
  bool leave_or_ask();
  // While it lives, the window is leaving: ticks and new Enters are dropped, the input line
  // is greyed and says so, and the cursor shows that the window is busy.
  class Leaving {
   public:
    explicit Leaving(TForm1* window);
    ~Leaving();
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;

   private:
    TForm1* window_;
  };
  // Takes the count that this copy's join wrote into a chat log file.
  void joined(const std::string& log, std::int32_t count);
  // Leaves the room joined, for another one: the leave line, when the chat file is there, then
  // the count step. Once done, the copy is counted nowhere.
  void leave_joined_room();
  // Forgets the leave's steps that have run, as for a room not yet left.
  void forget_leave();
  // The leave's steps. Each one that has run is remembered, so that a leave that failed part
  // way goes on from the failed step at the next attempt to close.
  void write_leave_line(const std::string& chat);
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
  // On the worker: joins the room at log again when finding is the room wiped to its banner
  // (reset, or not) while this copy was counted; the count written, or nothing.
  static std::optional<std::int32_t> rejoin_after_reset(RoomFinding* finding, bool counted, const std::string& log,
                                                        const std::string& chat);
  // The send under way waited on a share that does not answer for too long: it fails now,
  // as a send whose chat file cannot be opened; its outcome, when it comes, is dropped.
  void send_abandoned();
  // Removes from the input line the text that was sent, when it still starts with it.
  void clear_sent(const QString& typed);
  // Marks the input line as busy while a send is under way or an Enter waits to send.
  void show_sending(bool sending);
  void show_input_busy();
  // Whether an Enter now waits for a tick: one is finding the chat file, or none has begun.
  bool waits_for_tick() const;
  // Sends for an Enter that waited, once no send or tick is in the way; fails the Enters that
  // waited when no chat file was found and no tick is coming to find one.
  void send_waiting();
  // Forgets the Enters that wait to send; their text stays in the input line.
  void drop_waiting_sends();
  // Queues then() to run on the window's thread; called on the worker.
  void hand_back(std::function<void()> then);
  // Runs the outcomes handed back, in order.
  void deliver_results();
  // Gives the storage of lines no longer shown to the worker, for the next load to read into.
  void reuse_storage(LineList lines);

  // Shows lines in the transcript; the find bar's matches and the unread lines follow them (the
  // unread lines ask for attention while the window is not active).
  // placed, if given, is where the lines shown stand in the new ones, worked out on the worker.
  void display(LineList lines, const TranscriptView::Placement* placed = nullptr);

  // The chat file as it was at the last load that the transcript shows; a tick that finds it
  // the same reads and draws nothing. Empty after a send, Exit or leave showed lines.
  FileStamp shown_stamp_;
  bool in_tick_ = false;     // a tick (and any box it opened) is still running
  bool loading_ = false;     // a tick's load is under way, or the box its error opened
  bool sending_ = false;     // a send's read-modify-write is under way
  int sends_waiting_ = 0;    // Enters pressed during a send or a tick, each to send after it
  int sends_before_settings_ = 0;  // of the sends under way, those begun before "Seting"
  bool ticked_ = false;      // a tick has begun
  // A tick has found the chat file since the settings last changed (the start, a tick that
  // did not find it, an OK): ChatFile names it.
  bool chat_found_ = false;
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
  // Tells a share that has stopped answering, and fails a send that waits on it too long.
  StallWatch* stall_ = nullptr;
  bool composing_ = false;   // an input-method composition is in progress in Edit1
  bool handing_on_ = false;  // keys that went by the input method are being handed to it
  bool left_room_ = false;   // the leave has run; closing needs nothing more
  bool leaving_ = false;     // Exit or the leave is under way
  bool close_refused_ = false;  // a leave failed: the next close may be made without leaving
  bool quiet_ = false;       // the session is ending: waits hold the thread, no one answers
  bool end_after_leave_ = false;  // the session ended during a leave: the program ends after it
  // The chat log file this copy added one to in this run, if it joined: the leave takes one
  // from that file only, whatever the settings name by then.
  std::optional<std::string> joined_log_;
  // The chat file of the room whose leave, for another room, began and failed part way.
  std::optional<std::string> leaving_chat_;
  // That leave does not reset its chat file: the room moved into uses it too.
  bool leave_keeps_chat_ = false;
  bool leave_line_written_ = false;  // the leave line is on top of the chat file
  bool counted_down_ = false;        // the leave's count step has run
  bool counted_out_ = false;         // the count step and the reset at 0 have both run

  FindBar* find_bar_ = nullptr;
  LineMarks* marks_ = nullptr;
  UnreadLines* unread_ = nullptr;
};

// The main window, from the start of its construction to the end of the program.
extern TForm1* Form1;

}  // namespace velodi::ui
