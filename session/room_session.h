// The room session: what one copy does in one room, without a widget. It owns the copy's
// membership (the chat log file it is counted in, the chat file it last used, how far a leave
// that failed part way got, the keeper that leaves for it if the program dies), the order of
// the refresh, the sends, the settings, Exit and the close, and the worker that reads and writes
// the room files. The window (RoomShell) passes the user's actions in and shows what the
// session hands back.
//
// Each handler is a straight sequence of steps over the room files. Errors are exceptions that
// abort the handler; the caller (the shell's guarded()) shows them in the error box. The
// settings are read anew from set.dat whenever a handler needs one, except that sending, Exit
// and leaving load and save the chat file under ChatFile, the path taken by the last tick that
// found it. The steps that read a whole room file run on the worker; what follows them runs
// when their outcome comes back, in the order the operations were asked for.
//
// Activity (loading_, sending_, leaving_; the worker runs their reads and writes one at a
// time, in order. A tick's load can come during a send only when an OK has started the timer
// again while the send is under way; the rest of an event waits or is dropped as the table
// says):
//
//   state    | event                         | what runs                                  | next
//   ---------+-------------------------------+--------------------------------------------+--------
//   idle     | tick, settings needed         | timer stops, the settings dialog           | idle
//   idle     | tick                          | set.dat and the chat file probed and the   | loading
//            |                               | file loaded on the worker                  |
//   loading  | first part of a first load    | those lines shown, the rest still read     | loading
//   loading  | load back                     | ChatFile taken, lines shown, the look's    | idle
//            |                               | finding shown; an Enter that waited sends  |
//   loading  | tick                          | dropped                                    | loading
//   idle     | (after a load back, the timer | the ticks go to the worker's watch; a look | idle
//            | running, the chat file found) | that finds the room as shown tells nothing |
//   idle     | a look found a change         | as a load back, the timer running again    | idle
//   idle     | Enter, no tick found the file | waits for the first tick when one comes,   | idle
//            | yet                           | else the "not found" box                   |
//   idle     | Enter                         | timer stops; the send's read-modify-write  | sending
//            |                               | on the worker                              |
//   loading, | Enter                         | counted; sends after                       | same
//   sending  |                               |                                            |
//   sending  | send back                     | lines shown, the input cleared, the timer  | idle
//            |                               | started unless Seting came meanwhile       |
//   sending  | the share silent 15 s         | the send fails as not opened               | idle
//   any      | Seting                        | timer stops, the settings dialog; sends    | same
//            |                               | under way leave the timer stopped          |
//   any      | OK                            | waits for idle; leaves the old room if the | leaving,
//            |                               | chat log file is another file, joins the   | idle
//            |                               | new one when it is there                   |
//   any      | Exit                          | waits for idle; the chat file rewritten    | leaving,
//            |                               | when there; then a close                   | closed
//   any      | close                         | waits for idle; the leave (below)          | leaving,
//            |                               |                                            | closed
//            |                               |                                            | or idle
//   leaving  | tick, Enter, OK, close        | dropped                                    | leaving
//   any      | the desktop session ends      | the leave, quietly, once; the program ends | closed
//
// Membership (Membership below: where the copy stands in its room, and how far a leave got;
// each step that has run is remembered, so that a leave that failed part way goes on from the
// failed step at the next attempt):
//
//   state         | event                  | what runs                                  | next
//   --------------+------------------------+--------------------------------------------+-------------
//   outside       | start, OK, the chat    | join: the count up, the keeper started,    | counted
//                 | log file there         | the place recorded                         |
//   outside       | start after a power    | the place recorded is taken back; the      | counted
//                 | loss, still counted    | count is left as it is                     |
//   counted       | leave                  | the leave line on top of the chat file     | line_written
//   counted,      | leave (the chat file   | the count down (keeper let go), the reset  | counted_down,
//   line_written  | held or too large: no  | at 0                                       | counted_out
//                 | leave line, the error  |                                            |
//                 | shown)                 |                                            |
//   counted_down  | leave again            | the reset at 0 only, while the room is     | counted_out
//                 |                        | still empty                                |
//   counted,      | the room found wiped   | join again (the same keeper and record)    | same
//   line_written  |                        |                                            |
//   counted,      | OK naming the same     | a leave begun is forgotten                 | counted
//   line_written  | chat log file          |                                            |
//   any but       | OK naming another one  | the leave of this room, then the join of   | outside,
//   outside       |                        | that one                                   | counted
//   counted,      | the program dies       | the keeper's leave: the leave line (unless | (gone)
//   line_written  |                        | written), the count down, the reset at 0   |
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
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
#include "room_shell.h"

namespace velodi::session {

class RoomKeeper;
class RoomLook;
class RoomWorker;

class RoomSession : public QObject {
  Q_OBJECT

 public:
  // Where the copy stands in its room (the table above), in the order a leave goes.
  enum class Membership { outside, counted, line_written, counted_down, counted_out };

  // A session shown by shell, for the copy in exe_dir (the program folder, ending with "/").
  // default_encoding is what this copy writes into a room none of whose lines is above ASCII.
  RoomSession(RoomShell* shell, std::string exe_dir, TextEncoding default_encoding = TextEncoding::utf8);
  ~RoomSession() override;

  // The start: reads set.dat, asks for the settings on a first start, or else reports missing
  // files and joins the room (or takes back its place, when the last run ended without its
  // leave and the count still holds it); then deletes the first-run marker and starts the
  // timer. Raises the errors of set.dat, the chat log file and the join; the caller ends the
  // program then.
  void construct();

  // The refresh: opens the settings dialog while settings are needed, reports a missing
  // set.dat or chat file, and otherwise reloads the chat file. The reads of set.dat and the
  // chat file's probe and load run on the worker; what they found is shown when they come back,
  // the lines only unless the timer was stopped meanwhile.
  void Timer1Timer();
  // The timer's tick, as it arrives: runs the refresh unless the table drops it.
  void tick();
  // The window was shown: the first tick comes at once rather than a second later.
  void window_shown();
  // Enter in the input line: sends the input line's text. The send's load and save run on the
  // worker, the input line busy meanwhile; an Enter during a send sends after it, with the
  // input as it is then. The window passes on no Enter while the session is leaving; one that
  // waited sends before the leave.
  void enter();
  // Menu "Seting": stops the refresh and shows the settings dialog. A send under way (or
  // waiting) when it is chosen leaves the timer stopped when it ends.
  void Seting1Click();
  // Menu "Exit": after the operation under way, rewrites the chat file (when it exists), then
  // asks close_window to close the window. A chat file out of reach (held past the wait, over
  // the size limit) is not rewritten, and the leave tells why.
  void Exit1Click(const std::function<void()>& close_window);
  // The leave sequence, run at every attempt to close the window, after the operation under
  // way. A room left at a change of the settings whose leave failed is left first. When the
  // leave line cannot be written because the chat file is over the size limit or held past the
  // wait, the count step still runs, the error is shown and the close goes on; any other error
  // is raised (the close is refused).
  void FormClose();
  // An attempt to close the window: answers whether it may close (the leave ran, or the user
  // chose to close without it after a leave that failed twice). A close during a leave is
  // dropped.
  bool close_requested();
  // After the settings dialog's OK: the chat file is found anew by a tick queued at once (an
  // Enter waits for it), the handle name is taken for the marked lines, and this copy is kept
  // counted in the chat log file the settings name now. A copy counted in another one leaves
  // that room first (the leave line into the chat file last used, the count down, the reset at
  // 0 unless the settings' chat file is that same file); a copy not counted anywhere then joins
  // the named file when it is there. Files are compared as files. Raises the errors of set.dat,
  // of the leave's steps (the copy stays counted in the old room, and the close or the next OK
  // tries again) and of the join (the copy stays uncounted).
  void follow_settings();
  // Leaves the room because the desktop session is ending, then ends the program.
  void end_session();
  // Leaves the room because the desktop session is ending, once. As the program ends anyway,
  // the count step (and the reset of an empty room) runs even when the leave sequence failed
  // before it, so that the room's count stays right; only the chat log file joined in this run
  // is counted down. An error is not shown, as no one is left to read it.
  void leave_quietly();

  // Waits for the room operations under way or queued on the worker and runs, on this thread,
  // what follows each of them. It holds this thread meanwhile; for tests and the end.
  void finish_pending();
  // Where the session stands.
  bool leaving() const { return leaving_; }
  bool sending() const { return sending_; }
  bool loading() const { return loading_; }
  int sends_waiting() const { return sends_waiting_; }
  // The keeper's process while there is one (0 when not).
  int keeper_pid() const;
  Membership membership() const { return membership_; }
  // Whether this copy is counted in a room it joined in this run.
  bool counted() const { return membership_ == Membership::counted || membership_ == Membership::line_written; }

  // Starts the timer; starting a running timer changes nothing. Raises when no timer is left.
  void start_timer();
  void stop_timer();
  bool timer_running() const { return timer_on_; }

  // The worker, for the watch over a silent share; a send it gives up on comes back here.
  RoomWorker* worker() const { return worker_.get(); }
  void send_abandoned();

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
  // The refresh's timer, a second. While the room is idle the worker's watch brings the ticks
  // in its place (watch_on_worker): Timer1 itself is then stopped, and timer_running() says
  // whether either runs.
  QTimer Timer1;

 private:
  // The handle name from set.dat, read before the chat file is held so that two files are
  // never held at once; an error reading it is raised where the sequence reads it.
  struct NameRead {
    std::string text;
    std::exception_ptr error;
  };
  static NameRead read_handle_name(const std::string& set_path);
  struct Settings {
    std::string chat_path;
    std::string handle_name;
    std::string log_path;
  };
  // The three settings of set.dat. Raises as load and line do.
  static Settings read_settings(const std::string& set_path);
  void follow_chat_log(const Settings& now);
  struct ReadBack {
    bool read = false;  // the file was read (the lines are to be shown)
    LineList lines;
    TextEncoding room = TextEncoding::utf8;
  };
  // Runs change on the worker as on_worker does; what it read is made ready for the view there
  // and shown, in the room's encoding, before the error change raised, if any, is raised again.
  void change_showing_lines(const std::function<void(ReadBack& back)>& change);
  void rewrite_chat_file(const std::string& chat);
  // Whether the room file at path is there, probed on the worker. Raises EFOpenError when
  // another copy held it past the wait.
  bool room_file_there(const std::string& path);
  // Runs job on the worker, after what is queued there, and this thread's event loop until it
  // is done (or, once the session is ending, waits for it); raises what job raised.
  void on_worker(const std::function<void()>& job);
  // Runs this thread's event loop (or waits, once the session is ending) until no send and no
  // tick's load is under way.
  void await_room_idle();
  bool leave_or_ask();
  // While it lives, the session is leaving: ticks and new Enters are dropped and the input line
  // says so.
  class Leaving {
   public:
    explicit Leaving(RoomSession* session);
    ~Leaving();
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;

   private:
    RoomSession* session_;
  };
  // The join's end: takes the count that this copy's join wrote into log, and starts the keeper
  // (its leave going into chat) and the record of the place; a join again after a reset keeps
  // them.
  void joined(const std::string& log, std::int32_t count, const std::string& chat);
  // The start's join, or the place taken back that the last run left counted.
  void join_at_start();
  void leave_joined_room();
  void forget_leave();
  void write_leave_line(const std::string& chat);
  void count_out(const std::string& chat);
  void take_count(std::int32_t count);
  // The copy is counted nowhere now: the keeper ends, the record goes.
  void left_room();

  struct Loaded;
  struct Sent;
  // What a tick's reads go by: set.dat, the chat file as last shown, the lines shown, the room's
  // fallback encoding, the chat log file whose count tells a reset, whether this copy is
  // counted there.
  struct TickReads {
    std::string set_path;
    FileStamp stamp;
    RoomShell::Shown shown;
    TextEncoding fallback = TextEncoding::utf8;
    std::string log;
    bool counted = false;
    // A tick's load (not a watch's look) of a room with nothing shown: the generation its first
    // lines are shown under, ahead of the rest.
    std::optional<std::uint64_t> preview_generation;
  };
  // The reads of a tick, on the worker: set.dat, the chat file's probe and its load when it
  // changed, the look at the lines read, a join again after a reset.
  Loaded read_tick(const TickReads& reads);
  void reload();
  void loaded(Loaded outcome, std::uint64_t generation);
  // The ticks of an idle room (the timer running, nothing under way, the chat file found) are
  // handed to the worker's watch (RoomWorker::watch), whose look reads what a tick reads and
  // hands back only a tick that found something to show or tell: an idle second then wakes
  // the worker once and this thread not at all. The ticks are taken back (Timer1 runs again)
  // before anything else the session does; a look that was under way then still hands back
  // what it read, and counts as a tick's load under way (loading_) until it has come back.
  void watch_on_worker();
  void take_ticks_back();
  void watched(Loaded outcome, std::uint64_t generation, std::uint64_t serial);
  // Runs this thread's event loop (or waits, once the session is ending) until no tick's load
  // is under way.
  void await_tick_reads();
  // The first load of a room reads its newest lines first (probe_and_load_if_changed's
  // first_lines): they are shown at once, while the view shows nothing and the load is still
  // under way, when the encoding they are shown in is certain to be the room's
  // (preview_encoding: nothing when it is not). The whole file then follows as a load does.
  static std::optional<TextEncoding> preview_encoding(const LineList& first, TextEncoding fallback);
  void previewed(LineList first, TextEncoding room, std::uint64_t generation);
  void sent(Sent outcome, const QString& typed);
  static std::optional<std::int32_t> rejoin_after_reset(RoomFinding* finding, bool counted, const std::string& log,
                                                        const std::string& chat);
  void show_busy();
  bool waits_for_tick() const;
  void send_waiting();
  void drop_waiting_sends();
  void hand_back(std::function<void()> then);
  void deliver_results();
  void reuse_storage(LineList lines);
  // Shows lines read by a send, Exit or the leave (the next tick loads the file anew).
  void show_transcript(LineList lines, TextEncoding room, const LinePlacement* placed = nullptr);
  void display(LineList lines, TextEncoding room, const LinePlacement* placed);

  RoomShell* shell_;
  // The chat file as it was at the last load shown; a tick that finds it the same reads and
  // draws nothing. Empty after a send, Exit or leave showed lines.
  FileStamp shown_stamp_;
  bool in_tick_ = false;     // a tick (and any box it opened) is still running
  bool loading_ = false;     // a tick's load is under way, or the box its error opened
  bool sending_ = false;     // a send's read-modify-write is under way
  int sends_waiting_ = 0;    // Enters pressed during a send or a tick, each to send after it
  int sends_before_settings_ = 0;  // of the sends under way, those begun before "Seting"
  bool ticked_ = false;      // a tick has begun
  // A tick has found the chat file since the settings last changed: ChatFile names it.
  bool chat_found_ = false;
  // Counts the stops of the timer: a load that comes back with an older count is not shown.
  std::uint64_t timer_generation_ = 0;
  bool timer_on_ = false;   // the timer runs: Timer1, or the worker's watch in its place
  bool watching_ = false;   // the worker's watch brings the ticks
  // Shared with the watch's looks on the worker: the watch handed over last (each hand-over and
  // each take-back counts one on), and whether a look of it has begun whose answer has not come
  // back yet (it may still find nothing, and stay silent).
  std::mutex watch_mutex_;
  std::uint64_t watch_serial_ = 0;
  bool look_owes_answer_ = false;

  std::mutex results_mutex_;
  std::deque<std::function<void()>> results_;
  LineList::Storage spare_;  // for the next load to read into; used only by jobs on the worker
  std::unique_ptr<RoomWorker> worker_;
  std::unique_ptr<RoomLook> look_;  // used only by jobs on the worker
  bool left_room_ = false;   // the leave has run; closing needs nothing more
  bool leaving_ = false;     // Exit, the leave or a change of rooms is under way
  bool close_refused_ = false;  // a leave failed: the next close may be made without leaving
  bool quiet_ = false;       // the session is ending: waits hold the thread, no one answers
  bool end_after_leave_ = false;  // the session ended during a leave: the program ends after it

  // Membership. The chat log file this copy added one to in this run, if it joined: the leave
  // takes one from that file only, whatever the settings name by then.
  std::optional<std::string> joined_log_;
  // The chat file of the room whose leave, for another room, began and failed part way.
  std::optional<std::string> leaving_chat_;
  bool leave_keeps_chat_ = false;    // that leave does not reset its chat file: the new room uses it
  Membership membership_ = Membership::outside;
  std::unique_ptr<RoomKeeper> keeper_;  // leaves for this copy if the program dies counted
};

}  // namespace velodi::session
