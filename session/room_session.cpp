#include "room_session.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "errors.h"
#include "line_file.h"
#include "room.h"
#include "room_keeper.h"
#include "room_look.h"
#include "room_record.h"
#include "room_worker.h"
#include "same_file.h"
#include "settings.h"

namespace velodi::session {

namespace {

constexpr const char* kFirstRunMessage =
    "Velodi2はこのソフトが初めての起動されたことを感知しました、設定を行ってください";
constexpr const char* kNoSettingsMessage = "設定ファイルが見つかりません";
constexpr const char* kNoChatFileMessage = "チャットファイルが見つかりません";
constexpr const char* kNoChatLogMessage = "チャットログファイルが見つかりません";
constexpr const char* kNoTimerMessage = "タイマーを取得できません";
// Said once, at a start that took back the place the last run left counted.
constexpr const char* kPlaceTakenBackMessage =
    "前回は退室せずに終了していたため、チャットログの人数を変えずに入室を引き継ぎました";

// How long a chat file not found is waited for before it is looked for once more: another
// machine's client may be replacing it (removing it, then renaming the new content into place).
constexpr auto kMomentMissing = std::chrono::milliseconds(100);

// Makes lines read on the worker ready there for the view, as what the view does with them
// costs a room of a gigabyte a tenth of a second on the window's thread: lines holding the
// same text as the lines shown become those (the view then knows them again at once), the
// last line with text is found, and where the lines shown (shown_serial) went in them is
// worked out.
LinePlacement ready_for_view(LineList& lines, const LineList& shown, std::uint64_t shown_serial) {
  if (lines.text() == shown.text() && lines.rest() == shown.rest()) lines = shown;
  static_cast<void>(lines.last_item_with_text());
  return place_lines(shown, shown_serial, lines);
}

// Whether the chat file at path, not found, is to be looked for again after that moment: it is
// missing (another machine's client may be replacing it). A file that is there but was not had
// (another copy's save held it past the wait, a link in its place) is not. On the worker.
bool worth_a_second_look(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  std::this_thread::sleep_for(kMomentMissing);
  return true;
}

}  // namespace

// The end of a tick (the chat file's probe, its path from set.dat, its load) as it came back
// from the worker.
struct RoomSession::Loaded {
  bool settings_there = true;            // the probe of set.dat succeeded
  std::optional<std::string> chat_path;  // the path read for ChatPath, when set.dat was read
  bool found = false;                    // the probe of the chat file succeeded
  std::optional<std::string> chat_file;  // the path read for ChatFile
  std::optional<LineList> lines;         // nothing when the file was as shown
  LinePlacement placed;                  // where the lines shown stand in them
  TextEncoding room = TextEncoding::utf8;  // the room's encoding, from the lines read
  FileStamp stamp;                       // the file as held, to be shown
  std::exception_ptr error;
  RoomFinding finding;                   // what the look found in the lines
  std::optional<std::int32_t> rejoined;  // the count a join after a reset of the room wrote
  std::string rejoined_log;              // the chat log file joined again
};

// A send's read-modify-write as it came back from the worker.
struct RoomSession::Sent {
  LineList lines;        // the transcript as loaded, when read
  LinePlacement placed;  // where the lines shown stand in them
  bool read = false;     // the file was read (the lines are to be shown)
  TextEncoding room = TextEncoding::utf8;  // the room's encoding, from the lines read
  bool named = false;    // the entry line was made: HandleName takes the name
  bool unwritable = false;  // the room's encoding has no place for a character of the line
  std::string name;
  std::string line;      // the entry line made, as written
  std::exception_ptr error;
  std::shared_ptr<SendTicket> ticket;  // taken back when the send was given up
  RoomFinding finding;                 // what the look found in the lines read
  std::optional<std::int32_t> rejoined;  // the count a join after a reset of the room wrote
  std::string rejoined_log;              // the chat log file joined again
};

RoomSession::RoomSession(RoomShell* shell, std::string exe_dir, TextEncoding default_encoding)
    : ExeDir(std::move(exe_dir)),
      DefaultEncoding(default_encoding),
      shell_(shell),
      worker_(std::make_unique<RoomWorker>()),
      look_(std::make_unique<RoomLook>()) {
  Timer1.setObjectName(QStringLiteral("Timer1"));
  Timer1.setInterval(1000);
  // Queued, so that a tick runs apart from the timer's own event: a box that the tick opens
  // then does not hold the timer back, and ticks keep arriving while it is open.
  connect(&Timer1, &QTimer::timeout, this, &RoomSession::tick, Qt::QueuedConnection);
}

RoomSession::~RoomSession() {
  worker_.reset();  // what is queued still runs to its end; its outcome is not shown
}

void RoomSession::construct() {
  SetPath = main_settings_path(ExeDir);
  const LineList settings = load(SetPath);
  // The marks take the handle name once per change of the settings, not at every refresh.
  if (settings.size() > kHandleNameLine) shell_->handle_name_is(std::string(settings.item(kHandleNameLine)));
  MarkerPath = marker_path(ExeDir);
  if (marker_present(MarkerPath)) {
    shell_->message(kFirstRunMessage);
    NeedSettings = "1";
  } else {
    if (!probe(SetPath)) shell_->message(kNoSettingsMessage);
    ChatPath = line(settings, kChatPathLine);
    if (!probe(ChatPath, FileKind::room)) {
      shell_->message(kNoChatFileMessage);
      NeedSettings = "1";
    }
    LogPath = line(settings, kLogPathLine);
    // The last copy out holds the chat log file while it resets the chat file: a start then
    // waits for that, and joins.
    if (probe_chat_log(LogPath, ChatPath)) {
      join_at_start();
    } else {
      shell_->message(kNoChatLogMessage);
      NeedSettings = "1";
    }
  }
  remove_marker(marker_path(ExeDir));
  start_timer();
}

void RoomSession::join_at_start() {
  // A place the last run of this copy left counted (the machine went down with it and its
  // keeper) is taken back rather than counted twice, while the count still holds it.
  const std::string record = room_record_path(SetPath);
  if (place_left_counted(record, LogPath) && read_count(LogPath) >= 1) {
    joined(LogPath, read_count(LogPath), ChatPath);
    shell_->message(kPlaceTakenBackMessage);
    return;
  }
  joined(LogPath, join(LogPath, ChatPath), ChatPath);
}

void RoomSession::tick() {
  // A box opened by an earlier tick runs the event loop, so ticks keep arriving while it is
  // open; they do nothing, so that a missing file shows one box at a time. A tick that was
  // already on its way when the timer stopped is dropped, and so is one that comes while the
  // last tick's load is still under way.
  if (in_tick_ || loading_ || leaving_ || !timer_on_) return;
  in_tick_ = true;
  shell_->guarded([this] { Timer1Timer(); });
  in_tick_ = false;
  send_waiting();  // a tick that ended early (an error, the settings asked for) lets a send go
}

void RoomSession::window_shown() {
  // The first tick comes as soon as the window is up, so that ChatFile is known before the
  // user can have typed a line, rather than a second later.
  if (!ticked_) QMetaObject::invokeMethod(this, &RoomSession::tick, Qt::QueuedConnection);
}

void RoomSession::Timer1Timer() {
  ticked_ = true;
  // A tick asked for while the worker's watch brought them (the one at once after an OK, a
  // test's): the ticks come back here, and a look under way is waited for, so that this tick
  // reads the files afresh.
  take_ticks_back();
  if (loading_) {
    await_tick_reads();
    if (sending_ || leaving_) return;  // a send began meanwhile (an Enter that waited for the look)
  }
  if (NeedSettings == "1") {
    stop_timer();
    shell_->ask_settings();
    send_waiting();
    return;
  }
  reload();
}

std::optional<std::int32_t> RoomSession::rejoin_after_reset(RoomFinding* finding, bool counted,
                                                            const std::string& log, const std::string& chat) {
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

RoomSession::Loaded RoomSession::read_tick(const TickReads& reads) {
  Loaded outcome;
  outcome.stamp = reads.stamp;
  const RoomShell::Shown& shown = reads.shown;
  // Nothing shown yet (the first load): the newest lines go to the window as soon as they are
  // read, ahead of the rest of a large file (see previewed).
  std::function<void(LineList)> first_lines;
  if (shown.lines.empty() && reads.preview_generation) {
    first_lines = [this, fallback = reads.fallback, generation = *reads.preview_generation](LineList first) {
      const std::optional<TextEncoding> room = preview_encoding(first, fallback);
      if (!room) return;
      hand_back([this, first = std::move(first), room = *room, generation]() mutable {
        previewed(std::move(first), room, generation);
      });
    };
  }
  try {
    // set.dat is read once: its probe, and both reads of the chat file's path, are that read,
    // whose failure is the probe's no and then the read's error.
    LineList settings;
    try {
      settings = load(reads.set_path);
    } catch (const std::exception&) {
      outcome.settings_there = false;
      throw;
    }
    outcome.chat_path = line(settings, kChatPathLine);
    // The chat file's probe is the hold its load reads under: one open. Nothing is read when
    // the file is as it was at the last load shown, so waits and errors are those of a load.
    // The read reuses the storage of an earlier load.
    const auto probe_and_load = [&] {
      return probe_and_load_if_changed(*outcome.chat_path, &outcome.found, &outcome.stamp, FileKind::room, &spare_,
                                       &shown.lines, first_lines);
    };
    outcome.lines = probe_and_load();
    if (!outcome.found && worth_a_second_look(*outcome.chat_path)) outcome.lines = probe_and_load();
    if (outcome.found) {
      outcome.chat_file = outcome.chat_path;
      if (outcome.lines) {
        outcome.placed = ready_for_view(*outcome.lines, shown.lines, shown.serial);
        outcome.room = room_encoding(*outcome.lines, reads.fallback);
        outcome.finding = look_->look(*outcome.chat_file, *outcome.lines, shown.lines, reads.log);
      }
      // A load that was not just lines on top of those shown was read again, under the lock:
      // that read is the file as it is, and it is what is shown (the first may have been torn).
      if (outcome.finding.fresh) {
        outcome.lines = std::move(*outcome.finding.fresh);
        outcome.finding.fresh.reset();
        outcome.placed = ready_for_view(*outcome.lines, shown.lines, shown.serial);
        outcome.room = room_encoding(*outcome.lines, reads.fallback);
      }
      outcome.rejoined = rejoin_after_reset(&outcome.finding, reads.counted, reads.log, *outcome.chat_file);
      outcome.rejoined_log = reads.log;
    }
  } catch (const std::exception&) {
    outcome.error = std::current_exception();
  }
  return outcome;
}

void RoomSession::reload() {
  // The chat file's probe waits while another copy saves the file, which on a slow share
  // takes as long as its load: the probe goes to the worker with the load, and so do the reads
  // of set.dat before it, so that nothing of a refresh reads a file on the window's thread.
  loading_ = true;
  const std::uint64_t generation = timer_generation_;
  // The lines shown go along (sharing their bytes, not copied): a file that only got new lines
  // around them is then compared with them rather than read into new memory. The chat log
  // file whose count tells a reset of the room, and whether this copy is counted there (it
  // joins again after a reset), go too.
  TickReads reads{SetPath, shown_stamp_, shell_->shown(), DefaultEncoding, joined_log_.value_or(LogPath), counted(),
                  std::nullopt};
  reads.preview_generation = generation;
  worker_->run([this, reads = std::move(reads), generation] {
    Loaded outcome = read_tick(reads);
    hand_back([this, outcome = std::move(outcome), generation]() mutable { loaded(std::move(outcome), generation); });
  });
}

void RoomSession::watch_on_worker() {
  // Only a room where nothing is under way or asked for: the look then has nothing to do but
  // find the chat file as it was, with the same path in set.dat.
  if (watching_ || !timer_on_ || in_tick_ || loading_ || sending_ || sends_waiting_ > 0 || leaving_ || quiet_ ||
      !chat_found_ || NeedSettings == "1" || ChatFile != ChatPath) {
    return;
  }
  std::uint64_t serial = 0;
  {
    const std::lock_guard lock(watch_mutex_);
    serial = ++watch_serial_;
    look_owes_answer_ = false;
  }
  watching_ = true;
  Timer1.stop();
  TickReads reads{SetPath, shown_stamp_, shell_->shown(), DefaultEncoding, joined_log_.value_or(LogPath), counted(),
                  std::nullopt};
  const std::uint64_t generation = timer_generation_;
  worker_->watch(
      [this, reads = std::move(reads), chat = ChatFile, generation, serial,
       settings = std::optional<FileStamp>()]() mutable {
        {
          const std::lock_guard lock(watch_mutex_);
          if (serial != watch_serial_) return false;  // taken back before this look began
          look_owes_answer_ = true;
        }
        // set.dat as it stood when a look last found nothing new, and the chat file as it was
        // shown: neither has changed since, so neither is opened (a file whose fresh stamp is
        // that of the last load shown holds the same bytes, as load_if_changed takes it to).
        // Otherwise the tick's reads, with set.dat's stamp taken before them.
        Loaded outcome;
        bool nothing_new = settings && stamp_on_share(reads.set_path, FileKind::own) == settings &&
                           stamp_on_share(chat, FileKind::room) == reads.stamp;
        if (nothing_new) {
          outcome.chat_path = chat;
          outcome.found = true;
          outcome.chat_file = chat;
          outcome.stamp = reads.stamp;
        } else {
          const std::optional<FileStamp> before = stamp_on_share(reads.set_path, FileKind::own);
          outcome = read_tick(reads);
          // A tick that found set.dat naming the same chat file, there and as it was shown, and
          // nothing wrong: it would show and tell nothing, so nothing goes to the window.
          nothing_new = outcome.settings_there && !outcome.error && outcome.found && outcome.chat_path == chat &&
                        !outcome.lines && !outcome.rejoined;
          settings = nothing_new ? before : std::nullopt;
        }
        {
          const std::lock_guard lock(watch_mutex_);
          if (nothing_new && serial == watch_serial_) {
            look_owes_answer_ = false;
            return true;
          }
        }
        hand_back([this, outcome = std::move(outcome), generation, serial]() mutable {
          watched(std::move(outcome), generation, serial);
        });
        return false;
      },
      std::chrono::milliseconds(Timer1.interval()));
}

void RoomSession::take_ticks_back() {
  if (!watching_) return;
  watching_ = false;
  bool owed = false;
  {
    const std::lock_guard lock(watch_mutex_);
    ++watch_serial_;
    owed = look_owes_answer_;
  }
  worker_->unwatch();
  // A look under way hands back what it read: until then it is a tick's load under way.
  if (owed) loading_ = true;
  if (timer_on_) Timer1.start();
}

void RoomSession::watched(Loaded outcome, std::uint64_t generation, std::uint64_t serial) {
  const bool live = watching_ && serial == watch_serial_;
  {
    const std::lock_guard lock(watch_mutex_);
    look_owes_answer_ = false;
    if (live) ++watch_serial_;  // the watch ended with this look
  }
  if (live) {
    // The ticks come back here, and the timer runs on while what this tick found is shown (a box
    // it opens lets later ticks arrive, as any tick's does).
    watching_ = false;
    if (timer_on_) Timer1.start();
  }
  loading_ = true;
  loaded(std::move(outcome), generation);
}

std::optional<TextEncoding> RoomSession::preview_encoding(const LineList& first, TextEncoding fallback) {
  // The lines are shown in the encoding the whole room will have only when they decide it
  // themselves (a line in them that only one encoding reads) or hold no byte above ASCII, so
  // that no line of them is drawn one way now and another once the rest is read.
  const TextEncoding room = room_encoding(first, fallback);
  const TextEncoding other = fallback == TextEncoding::utf8 ? TextEncoding::cp932 : TextEncoding::utf8;
  if (room_encoding(first, other) == room) return room;
  const std::string_view text = first.text();
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? std::optional<TextEncoding>(room) : std::nullopt;
}

void RoomSession::previewed(LineList first, TextEncoding room, std::uint64_t generation) {
  // Only while that first load is still under way and the view shows nothing: the whole file's
  // lines follow, with these on top of them, as lines that came below the ones shown.
  if (!loading_ || generation != timer_generation_ || !shell_->shown().lines.empty()) return;
  static_cast<void>(shell_->show_lines(std::move(first), room, nullptr));
}

void RoomSession::await_tick_reads() {
  while (loading_) {
    if (quiet_) {
      worker_->wait_idle();
      deliver_results();
    } else {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
}

void RoomSession::loaded(Loaded outcome, std::uint64_t generation) {
  shell_->show_finding(outcome.finding);
  if (outcome.rejoined && joined_log_ == outcome.rejoined_log) joined(outcome.rejoined_log, *outcome.rejoined, ChatFile);
  if (!outcome.settings_there) shell_->message(kNoSettingsMessage);
  if (!outcome.chat_path) {
    // set.dat could not be read: its error, and the tick ends there.
    shell_->guarded([&] { std::rethrow_exception(outcome.error); });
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
    shell_->message(kNoChatFileMessage);
    NeedSettings = "1";
    // The Enters that waited for this tick fail with what it said; their text stays typed.
    drop_waiting_sends();
  } else {
    shell_->guarded([&] {
      if (outcome.chat_file) {
        ChatFile = *outcome.chat_file;
        chat_found_ = true;
        // A leave made for this copy goes into the chat file it uses now.
        if (keeper_ && !leaving_chat_) keeper_->chat_is(ChatFile);
      }
      if (outcome.error) std::rethrow_exception(outcome.error);
      if (!current) return;
      shown_stamp_ = outcome.stamp;
      if (!outcome.lines) return;
      display(std::move(*outcome.lines), outcome.room, &outcome.placed);
    });
  }
  if (outcome.lines && !current) reuse_storage(std::move(*outcome.lines));
  loading_ = false;
  send_waiting();  // an Enter pressed during the load sends now, to the ChatFile just found
  watch_on_worker();  // an idle room: the next ticks come from the worker
}

RoomSession::NameRead RoomSession::read_handle_name(const std::string& set_path) {
  try {
    return {read_setting(set_path, kHandleNameLine), nullptr};
  } catch (const std::exception&) {
    return {std::string(), std::current_exception()};
  }
}

void RoomSession::enter() {
  take_ticks_back();  // a look under way is a tick's load: the send waits for it
  // One send at a time, and none while a tick is finding the chat file: an Enter then sends
  // after the send or the tick, to the ChatFile the tick found (send_waiting()).
  if (sending_ || waits_for_tick()) {
    ++sends_waiting_;
    show_busy();
    return;
  }
  // No chat file was found since the settings last changed, and no tick is coming to find one:
  // there is nowhere to send to. The text stays typed and the refresh is left as it is.
  if (!chat_found_) {
    shell_->message(kNoChatFileMessage);
    return;
  }
  stop_timer();
  const RoomShell::Typed typed = shell_->typed();
  sending_ = true;
  show_busy();
  const auto ticket = std::make_shared<SendTicket>();
  shell_->send_started(ticket);
  // The handle name, the load and the save on the worker, the name read before the chat file
  // is held so that two files are never held at once; the entry line is made there.
  const RoomShell::Shown shown = shell_->shown();
  const std::string log = joined_log_.value_or(LogPath);
  worker_->run([this, chat = ChatFile, set_path = SetPath, typed, fallback = DefaultEncoding, shown, ticket, log,
                counted = counted()] {
    Sent outcome;
    outcome.ticket = ticket;
    bool looked = false;  // the lines read were looked at
    const NameRead name = read_handle_name(set_path);
    try {
      // The room's encoding is taken from the lines read under the same hold as the write, so
      // it is the room as it is at that moment.
      std::string written;
      prepend_line(
          chat,
          [&](const LineList& transcript) {
            // A send given up on while the share was silent writes nothing.
            if (!ticket->begin_write()) throw EFOpenError(chat);
            outcome.read = true;
            const TextEncoding room = room_encoding(transcript, fallback);
            outcome.room = room;
            if (name.error) std::rethrow_exception(name.error);
            outcome.named = true;
            outcome.name = name.text;
            return written = entry_line(name.text, typed.line, room);
          },
          &outcome.lines);
      // The lines read take the place of those shown: they are looked at as a load's are,
      // before the post's own line is watched.
      looked = true;
      outcome.finding = look_->look(chat, outcome.lines, shown.lines, log);
      look_->posted(chat, written, typed.line, outcome.lines);
      outcome.placed = ready_for_view(outcome.lines, shown.lines, shown.serial);
      outcome.line = std::move(written);  // only a line that reached the file
    } catch (const EEncodingError&) {
      outcome.error = std::current_exception();
      outcome.unwritable = true;
    } catch (const std::exception&) {
      outcome.error = std::current_exception();
    }
    if (outcome.read && !looked) outcome.finding = look_->look(chat, outcome.lines, shown.lines, log);
    outcome.finding.fresh.reset();  // the lines the send read are what is shown
    outcome.rejoined = rejoin_after_reset(&outcome.finding, counted, log, chat);
    outcome.rejoined_log = log;
    hand_back([this, outcome = std::move(outcome), typed = typed.text]() mutable { sent(std::move(outcome), typed); });
  });
}

void RoomSession::sent(Sent outcome, const QString& typed) {
  if (outcome.ticket->abandoned()) {
    // Failed already, when the share did not answer; nothing was written.
    send_waiting();
    return;
  }
  shell_->send_ended();
  sending_ = false;
  show_busy();
  shell_->show_finding(outcome.finding);
  if (outcome.rejoined && joined_log_ == outcome.rejoined_log) joined(outcome.rejoined_log, *outcome.rejoined, ChatFile);
  if (outcome.read) show_transcript(std::move(outcome.lines), outcome.room, &outcome.placed);
  if (outcome.named) {
    HandleName = outcome.name;
    shell_->handle_name_is(HandleName);
  }
  if (!outcome.line.empty()) shell_->wrote(std::move(outcome.line));  // it comes back at the next tick
  // A send that began before "Seting" ends before it, as it would have in place: it leaves the
  // timer to the settings dialog.
  const bool restart = sends_before_settings_ == 0;
  if (!restart) --sends_before_settings_;
  shell_->guarded([&] {
    // A line the room cannot hold wrote nothing: unlike a failed write, the refresh goes on.
    if (outcome.unwritable && restart) start_timer();
    if (outcome.error) std::rethrow_exception(outcome.error);
    shell_->sent(typed);
    if (restart) start_timer();
  });
  send_waiting();  // an Enter pressed during the send sends now
}

void RoomSession::send_abandoned() {
  sending_ = false;
  show_busy();
  const bool restart = sends_before_settings_ == 0;
  if (!restart) --sends_before_settings_;
  // As a send whose read failed: the text stays typed, the refresh stays stopped until the next
  // send or the settings restart it.
  shell_->guarded([this] { throw EFOpenError(ChatFile); });
  send_waiting();
}

bool RoomSession::waits_for_tick() const {
  // Until a tick has found the chat file since the settings last changed (the first start, a
  // tick that did not find it, an OK), ChatFile may name no file or the old one: an Enter waits
  // for the tick, as long as the timer is there to bring one that looks for the file.
  return loading_ || (!chat_found_ && timer_on_ && NeedSettings != "1");
}

void RoomSession::send_waiting() {
  if (sends_waiting_ == 0 || sending_ || waits_for_tick()) return;
  if (!chat_found_) {
    // No tick is coming to find the chat file (the timer was stopped, the settings are asked
    // for): the Enters that waited fail, once.
    shell_->message(kNoChatFileMessage);
    drop_waiting_sends();
    return;
  }
  --sends_waiting_;
  // Unless the room was left meanwhile (the session ended while a box was open).
  if (left_room_) {
    sends_waiting_ = 0;
  } else {
    shell_->guarded([this] { enter(); });
  }
  show_busy();
}

void RoomSession::drop_waiting_sends() {
  sends_waiting_ = 0;
  sends_before_settings_ = sending_ ? std::min(sends_before_settings_, 1) : 0;
  show_busy();
}

void RoomSession::show_busy() { shell_->show_busy(sending_ || sends_waiting_ > 0 || leaving_, leaving_); }

void RoomSession::hand_back(std::function<void()> then) {
  {
    const std::lock_guard lock(results_mutex_);
    results_.push_back(std::move(then));
  }
  QMetaObject::invokeMethod(this, [this] { deliver_results(); }, Qt::QueuedConnection);
}

void RoomSession::deliver_results() {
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

void RoomSession::finish_pending() {
  // What follows a send may start the next one (an Enter pressed during it).
  do {
    worker_->wait_idle();
    deliver_results();
  } while (worker_->busy());
}

void RoomSession::reuse_storage(LineList lines) {
  worker_->run([this, old = std::move(lines)]() mutable {
    LineList::Storage storage = old.release();
    if (storage.text.capacity() > spare_.text.capacity()) std::swap(spare_.text, storage.text);
    if (storage.index.capacity() > spare_.index.capacity()) std::swap(spare_.index, storage.index);
  });  // the smaller storage is freed there too, off the window's thread
}

void RoomSession::Seting1Click() {
  // The sends under way or waiting began before this and leave the timer stopped when they end.
  sends_before_settings_ = (sending_ ? 1 : 0) + sends_waiting_;
  stop_timer();
  shell_->ask_settings();
}

void RoomSession::Exit1Click(const std::function<void()>& close_window) {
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
  close_window();
}

void RoomSession::FormClose() {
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
      if (membership_ < Membership::counted_down) throw;  // the count is still this copy's: the close is refused
    }
    shell_->error(error);
    return;
  }
  count_out(ChatFile);
}

bool RoomSession::close_requested() {
  if (leaving_) return false;  // a leave is under way; it closes the window when it is done
  if (!left_room_) {
    bool left = false;
    {
      const Leaving leaving(this);
      left = close_refused_ ? leave_or_ask() : shell_->guarded([this] { FormClose(); });
    }
    if (!left && end_after_leave_) {
      leave_quietly();  // the session ended meanwhile: what can still be done of the leave
      left = true;
    }
    if (!left) {
      close_refused_ = true;  // the next attempt offers to close without leaving
      return false;
    }
    left_room_ = true;
  }
  return true;
}

bool RoomSession::leave_or_ask() {
  try {
    FormClose();
    return true;
  } catch (const std::exception& e) {
    return shell_->close_without_leaving(e.what());
  }
}

void RoomSession::follow_settings() {
  if (leaving_) return;  // the window is closing: the leave under way goes on as it began
  await_room_idle();
  // ChatFile is found anew, by a tick that comes at once: an Enter meanwhile waits for it.
  chat_found_ = false;
  struct TickAtOnce {
    RoomSession* session;
    ~TickAtOnce() { QMetaObject::invokeMethod(session, &RoomSession::tick, Qt::QueuedConnection); }
  } const tick_at_once{this};
  Settings now;
  on_worker([&] { now = read_settings(SetPath); });
  shell_->handle_name_is(now.handle_name);
  follow_chat_log(now);
}

RoomSession::Settings RoomSession::read_settings(const std::string& set_path) {
  const LineList settings = load(set_path);
  return {line(settings, kChatPathLine), line(settings, kHandleNameLine), line(settings, kLogPathLine)};
}

void RoomSession::follow_chat_log(const Settings& now) {
  // The room is known by its files, not by how the settings spell their paths.
  bool same_log = false;
  bool same_chat = false;
  const std::string old_chat = leaving_chat_.value_or(ChatFile);
  on_worker([&] {
    same_log = joined_log_ && same_file(*joined_log_, now.log_path);
    same_chat = !old_chat.empty() && same_file(old_chat, now.chat_path);
  });
  if (same_log && counted()) {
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
  joined(now.log_path, count, now.chat_path);
}

void RoomSession::joined(const std::string& log, std::int32_t count, const std::string& chat) {
  Count = count;
  CountText = count_text(Count);
  if (joined_log_ == log) return;  // joined again after a reset: the same place
  joined_log_ = log;
  membership_ = Membership::counted;
  // The keeper leaves for this copy if the program dies counted; the record, if the machine
  // does. A copy without them is counted as before, only not past its own end.
  keeper_ = RoomKeeper::start({log, chat, SetPath, DefaultEncoding, room_record_path(SetPath)});
  record_place(room_record_path(SetPath), log);
}

void RoomSession::leave_joined_room() {
  // The room is the chat file last used with the chat log file joined; the leave line goes
  // only into a chat file that is there (one that never was found has no one to tell).
  const std::string chat = leaving_chat_.value_or(ChatFile);
  leaving_chat_ = chat;
  if (keeper_) keeper_->chat_is(chat);
  const bool chat_there = !chat.empty() && room_file_there(chat);
  if (chat_there) write_leave_line(chat);
  count_out(chat_there && !leave_keeps_chat_ ? chat : std::string());
  joined_log_.reset();
  forget_leave();
}

void RoomSession::forget_leave() {
  leaving_chat_.reset();
  leave_keeps_chat_ = false;
  membership_ = joined_log_ ? Membership::counted : Membership::outside;
  if (keeper_) keeper_->line_taken_back();
}

bool RoomSession::room_file_there(const std::string& path) {
  bool there = false;
  on_worker([&] {
    Refusal why{};
    there = FileHold::take(path, HoldMode::read, &why, FileKind::room).has_value();
    // Another copy's hold in the way is no sign that the file is missing.
    if (why == Refusal::held_by_reader || why == Refusal::held_by_writer) throw EFOpenError(path, Obstacle::held);
  });
  return there;
}

void RoomSession::change_showing_lines(const std::function<void(ReadBack& back)>& change) {
  const RoomShell::Shown shown = shell_->shown();
  ReadBack back;
  back.room = DefaultEncoding;
  LinePlacement placed;
  std::exception_ptr error;
  try {
    on_worker([&] {
      std::exception_ptr failed;
      try {
        change(back);
      } catch (const std::exception&) {
        failed = std::current_exception();
      }
      if (back.read) placed = ready_for_view(back.lines, shown.lines, shown.serial);
      if (failed) std::rethrow_exception(failed);
    });
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  // The lines read are shown before the error, as a load and a save in place would.
  if (back.read) show_transcript(std::move(back.lines), back.room, &placed);
  if (error) std::rethrow_exception(error);
}

void RoomSession::rewrite_chat_file(const std::string& chat) {
  const TextEncoding fallback = DefaultEncoding;
  change_showing_lines([&](ReadBack& back) {
    rewrite(chat, [&](const LineList& transcript) {
      back.read = true;
      back.lines = transcript;
      back.room = room_encoding(transcript, fallback);
    });
  });
}

void RoomSession::write_leave_line(const std::string& chat) {
  if (membership_ >= Membership::line_written) return;
  const NameRead name = read_handle_name(SetPath);
  const TextEncoding fallback = DefaultEncoding;
  RoomKeeper* keeper = keeper_.get();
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
    // Told at once, on the worker: a program killed right after its leave line must not leave
    // its keeper to write a second one.
    if (keeper != nullptr) keeper->line_written();
  });
  HandleName = name.text;
  membership_ = Membership::line_written;
}

// Takes this copy's one from the chat log file it joined and, at 0, resets chat under that
// file's hold; an empty chat means there is no chat file to reset. A copy that did not join
// takes nothing away and resets nothing. When an earlier attempt counted down but its reset
// failed, only the reset is tried again, and only while the room is still empty.
void RoomSession::count_out(const std::string& chat) {
  if (!joined_log_ || membership_ == Membership::counted_out || !room_file_there(*joined_log_)) return;
  const std::string log = *joined_log_;
  const bool counted_down = membership_ == Membership::counted_down;
  const std::int32_t count = Count;
  std::optional<std::int32_t> written;  // the count written, once it is
  std::exception_ptr error;
  // The keeper is let go on the worker the moment the count is written (before the reset,
  // which may take long): a program killed after that must not be counted out twice.
  RoomKeeper* keeper = keeper_.get();
  const auto count_written = [&](std::int32_t n) {
    written = n;
    if (keeper != nullptr) keeper->let_go();
  };
  try {
    on_worker([&] {
      if (!counted_down && chat.empty()) {
        count_written(count_down(log));
      } else if (!counted_down) {
        count_down_and_reset(chat, log, count_written);
      } else if (count == 0 && !chat.empty()) {
        reset_if_empty(chat, log);
      }
    });
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (written) take_count(*written);
  if (error) std::rethrow_exception(error);
  membership_ = Membership::counted_out;
}

void RoomSession::take_count(std::int32_t count) {
  Count = count;
  CountText = count_text(Count);
  membership_ = Membership::counted_down;
  left_room();
}

int RoomSession::keeper_pid() const { return keeper_ ? keeper_->pid() : 0; }

void RoomSession::left_room() {
  // Counted nowhere now: nothing is left for a keeper to do, and no place to take back.
  if (keeper_) keeper_->let_go();
  keeper_.reset();
  forget_place(room_record_path(SetPath));
}

void RoomSession::end_session() {
  leave_quietly();
  QCoreApplication::quit();
}

void RoomSession::leave_quietly() {
  quiet_ = true;  // no one is left to answer: the waits below hold this thread
  take_ticks_back();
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

void RoomSession::await_room_idle() {
  take_ticks_back();  // a look under way is waited for as a tick's load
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

void RoomSession::on_worker(const std::function<void()>& job) {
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

RoomSession::Leaving::Leaving(RoomSession* session) : session_(session) {
  session_->take_ticks_back();  // no look runs into a leave
  session_->leaving_ = true;
  session_->show_busy();
}

RoomSession::Leaving::~Leaving() {
  session_->leaving_ = false;
  session_->show_busy();
}

void RoomSession::start_timer() {
  sends_before_settings_ = 0;  // started again: no send still leaves it stopped
  if (timer_on_) return;
  Timer1.start();
  if (!Timer1.isActive()) throw std::runtime_error(kNoTimerMessage);
  timer_on_ = true;
}

void RoomSession::stop_timer() {
  ++timer_generation_;
  timer_on_ = false;
  take_ticks_back();
  Timer1.stop();
}

void RoomSession::show_transcript(LineList lines, TextEncoding room, const LinePlacement* placed) {
  shown_stamp_ = FileStamp{};  // the chat file is about to change: the next tick loads it
  display(std::move(lines), room, placed);
}

void RoomSession::display(LineList lines, TextEncoding room, const LinePlacement* placed) {
  // The lines replaced go to the worker, to be freed or reused there: their buffer and line
  // index may be a gigabyte, whose freeing alone would hold the window.
  reuse_storage(shell_->show_lines(std::move(lines), room, placed));
}

}  // namespace velodi::session
