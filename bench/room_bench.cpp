// room_bench: how long the room's file work takes as the chat file grows.
//
// Every benchmark takes the chat file size in bytes as its argument (1 KiB, 1 MiB, 10 MiB,
// 100 MiB). The chat files are made once per size in a temporary folder that is removed at the
// end, from realistic lines: a handle name, " >", and English or Japanese chat text in UTF-8,
// each line ended by CR LF, the oldest line (the room banner) last.
//
//   BM_CatRead      open and read the whole file through one reused 128 KiB buffer, as cat
//                   does: reading from the page cache without fresh memory
//   BM_RawRead      open, read the whole file into one string and count its lines: the floor
//   BM_Load         velodi::load of the chat file
//   BM_Save         velodi::save of a list loaded once, onto a copy of the file
//   BM_Post         velodi::post of one line onto a copy of the file
//   BM_LockFile     the lock file that every change takes: its create, its owner lines, its
//                   refreshing thread and its removal (no chat file size: one size)
//   BM_FirstPaint   from a new window to the newest lines of the chat file painted
//   BM_TickIdle     the main window's refresh when nothing has changed
//   BM_TickChanged  the main window's refresh after another process posted one line
//
// With --with-gib, BM_CatRead and BM_FirstPaint also run at 1 GiB (the largest room that is
// read), beside each other; the file takes some seconds to make and a few GiB of memory.
//
// The windows run on Qt's offscreen platform, and every box they would open is recorded
// instead; a benchmark during which a box would have appeared is reported as failed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "main_window.h"
#include "boxes.h"
#include "file_hold.h"
#include "line_file.h"
#include "line_list.h"
#include "room.h"
#include "share_lock.h"
#include "transcript_view.h"

#ifndef ROOMTOOL_PATH
#error "ROOMTOOL_PATH must name the roomtool program"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velodi::LineList;

// ---------------------------------------------------------------------------------------------
// The temporary folder and the chat files in it.

// A new folder under the system's temporary folder, removed with everything in it at the end of
// the program (also when a benchmark ends it early through exit()).
class Scratch {
 public:
  static Scratch& get() {
    static Scratch scratch;
    return scratch;
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
  ~Scratch() { remove(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "velodi-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = templ;
  }
  std::string path_;
};

// Writes bytes as the whole content of path, creating it.
void write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

off_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

constexpr const char* kHandles[] = {
    "taro", "hanako", "suzuki", "yamada.k", "Mike", "anna_b", "佐藤", "たなか", "kenji2", "Lee",
    "おかだ", "bob", "まりこ", "ChrisW", "高橋さん", "nao",
};

constexpr const char* kPhrases[] = {
    "今日の会議は3時からです",
    "了解です",
    "お疲れさまでした",
    "資料を共有フォルダに置きました",
    "ちょっと席を外します",
    "ランチ行きませんか？",
    "明日は在宅勤務です",
    "14時の打ち合わせ、5分遅れます",
    "サーバーの再起動は夜にやります",
    "なるほど",
    "了解、あとで見ます",
    "ありがとうございます！",
    "プリンターの紙が切れてます",
    "見積もりの件、確認お願いします",
    "wwww",
    "hello",
    "ok, thanks!",
    "see you tomorrow",
    "the build is green again",
    "did anyone touch the printer?",
    "I'll push the fix after lunch",
    "Can you check the latest draft?",
    "coffee?",
    "meeting moved to room B",
    "brb",
    "sounds good to me",
    "the shared drive is slow today",
    "who has the projector remote",
};

// The base content of the chat file of the given size: chat lines of about 20 to 120 bytes,
// then the room banner as the oldest line; exactly size bytes in all.
std::string make_chat_bytes(std::size_t size) {
  std::mt19937 rng(static_cast<std::uint32_t>(size));  // the same file for the same size on every run
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  constexpr std::size_t handle_count = std::size(kHandles);
  constexpr std::size_t phrase_count = std::size(kPhrases);
  const std::string banner = std::string(velodi::kRoomBanner) + "\r\n";
  if (size < banner.size() + 100) throw std::runtime_error("chat file size too small");

  std::string bytes;
  bytes.reserve(size);
  const std::size_t body = size - banner.size();
  // Ordinary lines while there is room for any line; the last bytes are filled exactly below.
  while (body - bytes.size() >= 200) {
    std::string line = std::string(kHandles[pick(handle_count)]) + std::string(velodi::kEntryMark);
    const std::size_t target = 20 + pick(101);  // the line's length, CR LF not counted
    std::string text = kPhrases[pick(phrase_count)];
    for (;;) {
      const std::string next = kPhrases[pick(phrase_count)];
      if (line.size() + text.size() + 1 + next.size() > target) break;
      text += ' ';
      text += next;
    }
    line += text;
    bytes += line;
    bytes += "\r\n";
  }
  // The rest (78 to 199 bytes) as one or two plain lines of exactly the right length.
  std::size_t rest = body - bytes.size();
  while (rest > 0) {
    const std::size_t line_length = (rest > 122 ? rest / 2 : rest) - 2;
    std::string line = "bob" + std::string(velodi::kEntryMark);
    const std::string_view filler = "ok see you then ";
    while (line.size() < line_length) line += filler[line.size() % filler.size()];
    bytes += line;
    bytes += "\r\n";
    rest -= line_length + 2;
  }
  bytes += banner;
  if (bytes.size() != size) throw std::runtime_error("chat file generator made the wrong size");
  return bytes;
}

// The chat file of one size: its path in the temporary folder and its lines.
struct ChatFile {
  std::string path;
  LineList lines;
};

// The chat file of the given size, made on first use.
const ChatFile& chat_file(std::size_t size) {
  static std::map<std::size_t, ChatFile> made;
  auto it = made.find(size);
  if (it != made.end()) return it->second;
  ChatFile chat;
  chat.path = Scratch::get().file("chat-" + std::to_string(size) + ".txt");
  std::string bytes = make_chat_bytes(size);
  write_file(chat.path, bytes);
  chat.lines = LineList::from_bytes(std::move(bytes));
  return made.emplace(size, std::move(chat)).first->second;
}

// A copy of the chat file of the given size under a new name, for a benchmark that changes it.
std::string work_copy(std::size_t size, const std::string& name) {
  const ChatFile& base = chat_file(size);
  const std::string path = Scratch::get().file(name + "-" + std::to_string(size) + ".txt");
  write_file(path, base.lines.text());
  return path;
}

// How far a chat file may grow past its base size before it is put back: 1% of the base size.
// For the 1 KiB file one post is more than that, so it is put back before every post; the
// larger files stay within 1% of their size while the benchmark runs.
std::size_t growth_limit(std::size_t size) { return size / 100; }

// ---------------------------------------------------------------------------------------------
// Boxes and the main window.

// Boxes that record what would have been shown and answer at once, so that no modal box opens.
class RecordingBoxes final : public velodi::Boxes {
 public:
  void message(const std::string& text) override { seen.push_back("message: " + text); }
  void error(const std::string& message) override { seen.push_back("error: " + message); }
  std::optional<std::string> open_file(const std::string& /*last_choice*/) override {
    seen.push_back("open-file dialog");
    return std::nullopt;
  }
  bool close_without_leaving(const std::string& message) override {
    seen.push_back("close without leaving: " + message);
    return false;
  }
  std::vector<std::string> seen;
};

RecordingBoxes recording_boxes;

// Fails the benchmark when a box would have appeared since the last look; answers whether all
// is still well. Must be called with the timer running or after the loop, never while paused.
bool no_boxes(benchmark::State& state) {
  if (recording_boxes.seen.empty()) return true;
  const std::string what = "a box would have opened: " + recording_boxes.seen.front();
  recording_boxes.seen.clear();
  state.SkipWithError(what.c_str());
  return false;
}

// One room with a running main window in it: a program folder whose set.dat points at a chat
// file of one size and a chat log file counting one.
struct TickRoom {
  std::size_t size = 0;
  std::string chat_path;
  std::unique_ptr<velodi::ui::MainWindow> window;
};

// The room of the last tick benchmark. It is kept from one run of a benchmark to the next (the
// library runs a benchmark several times while it settles the iteration count, and once per
// repetition) so that the window is not built anew each time; a room always ends a run with
// the chat file at its base content and the window showing it.
std::unique_ptr<TickRoom> tick_room;

// Runs the window's refresh as the timer would, up to the lines shown, but lets an error
// reach the caller (an error of the load itself goes to the boxes, which no_boxes reports).
bool tick(benchmark::State& state, velodi::ui::MainWindow& window) {
  try {
    window.Timer1Timer();
    window.finish_pending();
  } catch (const std::exception& e) {
    const std::string what = std::string("refresh failed: ") + e.what();
    state.SkipWithError(what.c_str());
    return false;
  }
  return true;
}

// Whether the window shows exactly the lines of the chat file as given.
bool shows(const velodi::ui::MainWindow& window, const LineList& lines) {
  const LineList& shown = window.Memo1->lines();
  return shown.size() == lines.size() && shown.text() == lines.text();
}

// The tick room for the given size, with the window showing the base content; nullptr (and the
// benchmark failed) when it cannot be had.
TickRoom* room_for(benchmark::State& state, std::size_t size) {
  if (tick_room && tick_room->size == size) return tick_room.get();
  tick_room.reset();  // one window at a time: a 100 MiB transcript is large
  try {
    auto room = std::make_unique<TickRoom>();
    room->size = size;
    const std::string folder = Scratch::get().file("room-" + std::to_string(size));
    fs::create_directory(folder);
    room->chat_path = work_copy(size, "room-" + std::to_string(size) + "/chat");
    const std::string log_path = folder + "/chatlog.txt";
    write_file(log_path, "1\r\n");
    const std::string program = folder + "/program/";
    fs::create_directory(program);
    write_file(program + "set.dat", room->chat_path + "\r\nbench\r\n" + log_path + "\r\n");
    room->window = std::make_unique<velodi::ui::MainWindow>(program);
    // Only this program's calls refresh the window; the timer would add ticks of its own.
    room->window->stop_timer();
    room->window->show();
    QCoreApplication::processEvents();
    if (!no_boxes(state)) return nullptr;
    if (!room->window->session().NeedSettings.empty()) {
      state.SkipWithError("the window asks for its settings");
      return nullptr;
    }
    if (!tick(state, *room->window) || !no_boxes(state)) return nullptr;
    QCoreApplication::processEvents();
    if (!shows(*room->window, chat_file(size).lines)) {
      state.SkipWithError("the window does not show the chat file");
      return nullptr;
    }
    tick_room = std::move(room);
  } catch (const std::exception& e) {
    const std::string what = std::string("cannot set up the room: ") + e.what();
    state.SkipWithError(what.c_str());
    return nullptr;
  }
  return tick_room.get();
}

// Runs `roomtool post CHAT HANDLE TEXT` as a separate process and waits for it; answers whether
// it succeeded.
bool post_from_other_process(const std::string& chat, const std::string& handle, const std::string& text) {
  std::string program = ROOMTOOL_PATH;
  std::string command = "post";
  std::string chat_arg = chat;
  std::string handle_arg = handle;
  std::string text_arg = text;
  char* argv[] = {program.data(), command.data(), chat_arg.data(), handle_arg.data(), text_arg.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------------------------
// The benchmarks.

std::size_t size_arg(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void count_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_CatRead(benchmark::State& state) {
  const ChatFile& chat = chat_file(size_arg(state));
  std::vector<char> buffer(128 << 10);
  std::size_t total = 0;
  for (auto _ : state) {
    const int fd = ::open(chat.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the chat file");
      break;
    }
    total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  if (!state.error_occurred() && total != chat.lines.text().size()) state.SkipWithError("short read");
  count_bytes(state);
}

void BM_RawRead(benchmark::State& state) {
  const ChatFile& chat = chat_file(size_arg(state));
  std::size_t lines = 0;
  for (auto _ : state) {
    const int fd = ::open(chat.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the chat file");
      break;
    }
    struct stat st {};
    ::fstat(fd, &st);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    lines = 0;
    const char* p = bytes.data();
    const char* const end = p + done;
    while (p != end) {
      const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (hit == nullptr) break;
      ++lines;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  if (!state.error_occurred() && lines != chat.lines.size()) state.SkipWithError("wrong line count");
  count_bytes(state);
}

void BM_Load(benchmark::State& state) {
  const ChatFile& chat = chat_file(size_arg(state));
  std::size_t lines = 0;
  try {
    for (auto _ : state) {
      const LineList loaded = velodi::load(chat.path);
      lines = loaded.size();
      benchmark::DoNotOptimize(lines);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (lines != chat.lines.size()) state.SkipWithError("wrong line count");
  count_bytes(state);
}

void BM_Save(benchmark::State& state) {
  const std::size_t size = size_arg(state);
  try {
    const std::string path = work_copy(size, "save");
    const LineList list = velodi::load(path);
    for (auto _ : state) velodi::save(list, path);
    if (file_size(path) != static_cast<off_t>(size)) state.SkipWithError("the saved file has the wrong size");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  count_bytes(state);
}

// Each post adds one line at the top and an empty line at the end. The copy is put back to its
// base content, with the timer paused, whenever the next post would take it past 1% above its
// base size: before every post for the 1 KiB file, seldom or never for the larger ones.
void BM_Post(benchmark::State& state) {
  const std::size_t size = size_arg(state);
  const ChatFile& base = chat_file(size);
  constexpr std::string_view handle = "bench";
  constexpr std::string_view text = "hello";
  // handle + " >" + text and its CR LF at the top, and CR LF for the empty line at the end.
  const std::size_t post_growth = handle.size() + velodi::kEntryMark.size() + text.size() + 4;
  const std::size_t limit = growth_limit(size);
  try {
    const std::string path = work_copy(size, "post");
    std::size_t grown = 0;
    for (auto _ : state) {
      if (grown > 0 && grown + post_growth > limit) {
        state.PauseTiming();
        velodi::save(base.lines, path);
        grown = 0;
        state.ResumeTiming();
      }
      velodi::post(path, handle, text);
      grown += post_growth;
    }
    if (file_size(path) != static_cast<off_t>(size + grown)) state.SkipWithError("the posts grew the file unexpectedly");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  count_bytes(state);
}

void BM_TickIdle(benchmark::State& state) {
  const std::size_t size = size_arg(state);
  TickRoom* room = room_for(state, size);
  if (room == nullptr) return;
  auto& window = *room->window;
  for (auto _ : state) {
    if (!tick(state, window) || !no_boxes(state)) break;
  }
  if (state.error_occurred()) return;
  if (!shows(window, chat_file(size).lines)) state.SkipWithError("the window lost the chat file's lines");
  count_bytes(state);
}

// From a new window to the newest lines of a chat file of this size painted: the window built
// and shown, its first refresh up to the newest lines shown (a large file's first part, the rest
// being read meanwhile) and the paint that follows; then, untimed, the whole file is waited for
// and checked. At 1 KiB it is about a Qt window's own start; BM_CatRead is the floor.
void BM_FirstPaint(benchmark::State& state) {
  const std::size_t size = size_arg(state);
  tick_room.reset();  // one window at a time
  const ChatFile& chat = chat_file(size);
  std::string program;
  try {
    const std::string folder = Scratch::get().file("paint-" + std::to_string(size));
    fs::create_directory(folder);
    const std::string log_path = folder + "/chatlog.txt";
    write_file(log_path, "1\r\n");
    program = folder + "/program/";
    fs::create_directory(program);
    write_file(program + "set.dat", chat.path + "\r\nbench\r\n" + log_path + "\r\n");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    auto window = std::make_unique<velodi::ui::MainWindow>(program);
    window->stop_timer();
    window->show();
    try {
      window->Timer1Timer();
    } catch (const std::exception& e) {
      const std::string what = std::string("refresh failed: ") + e.what();
      state.SkipWithError(what.c_str());
      break;
    }
    // The newest lines are painted as soon as the view has them: a large file's first part
    // comes ahead of the rest.
    while (window->Memo1->lines().empty() && window->loading()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    window->Memo1->repaint();
    state.PauseTiming();
    const bool newest = !window->Memo1->lines().empty() && window->Memo1->lines().item(0) == chat.lines.item(0);
    window->finish_pending();
    const bool painted = newest && shows(*window, chat.lines) && no_boxes(state);
    window.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
    if (!painted) {
      if (!state.error_occurred()) state.SkipWithError("the window does not show the chat file");
      break;
    }
  }
  count_bytes(state);
}

// Each iteration another process posts one line while the timer is paused, and then the timed
// refresh finds exactly that one new line at the top of what the window showed before. The
// chat file is put back to its base content (timer paused) when it would grow past 1% above
// its base size, which is before every post for the 1 KiB file and seldom or never for the
// larger ones; the window is then refreshed, still paused, so that it shows the base content
// and the next timed refresh again sees exactly one new post.
void BM_TickChanged(benchmark::State& state) {
  const std::size_t size = size_arg(state);
  TickRoom* room = room_for(state, size);
  if (room == nullptr) return;
  auto& window = *room->window;
  const ChatFile& base = chat_file(size);
  const std::string handle = "other";
  const std::size_t limit = growth_limit(size);
  std::size_t shown_lines = base.lines.size();  // what the window shows as the loop starts
  std::string last_entry;                       // the line posted last, to check the window saw it
  std::uint64_t n = 0;
  bool restored_ok = true;

  // A running window has storage from its earlier loads to read into; one untimed change and
  // its putting back give the room's window the same before the timed refreshes.
  if (!post_from_other_process(room->chat_path, handle, "warm-up") || !tick(state, window)) {
    if (!state.error_occurred()) state.SkipWithError("the warm-up post failed");
    return;
  }
  try {
    velodi::save(base.lines, room->chat_path);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (!tick(state, window) || !no_boxes(state)) return;
  QCoreApplication::processEvents();

  for (auto _ : state) {
    state.PauseTiming();
    // The refresh of the previous iteration must have shown that iteration's post.
    if (!last_entry.empty() && (window.Memo1->lines().size() != shown_lines ||
                                window.Memo1->lines().item(0) != last_entry)) {
      state.ResumeTiming();
      state.SkipWithError("the refresh did not show the new post");
      break;
    }
    const std::string text = "新しい投稿です no." + std::to_string(++n);
    const std::string entry = handle + std::string(velodi::kEntryMark) + text;
    const off_t now = file_size(room->chat_path);
    if (now > static_cast<off_t>(size) &&
        static_cast<std::size_t>(now) + entry.size() + 4 > size + limit) {
      try {
        velodi::save(base.lines, room->chat_path);
        window.Timer1Timer();
        window.finish_pending();
      } catch (const std::exception&) {
        restored_ok = false;
      }
      QCoreApplication::processEvents();
      if (!restored_ok || !shows(window, base.lines)) {
        state.ResumeTiming();
        state.SkipWithError("the window did not show the chat file put back");
        break;
      }
      shown_lines = base.lines.size();
    }
    if (!post_from_other_process(room->chat_path, handle, text)) {
      state.ResumeTiming();
      state.SkipWithError("roomtool post failed");
      break;
    }
    last_entry = entry;
    shown_lines += 2;  // the new line at the top and the empty line at the end
    QCoreApplication::processEvents();
    state.ResumeTiming();

    if (!tick(state, window) || !no_boxes(state)) break;
  }

  // The last refresh must have shown the last post too.
  if (!state.error_occurred() && !last_entry.empty() &&
      (window.Memo1->lines().size() != shown_lines || window.Memo1->lines().item(0) != last_entry)) {
    state.SkipWithError("the refresh did not show the new post");
  }

  // Leave the room as the next run expects it: base content, shown by the window.
  try {
    velodi::save(base.lines, room->chat_path);
    if (!state.error_occurred()) {
      window.Timer1Timer();
      window.finish_pending();
      QCoreApplication::processEvents();
    }
  } catch (const std::exception& e) {
    if (!state.error_occurred()) state.SkipWithError(e.what());
  }
  if (state.error_occurred() || !no_boxes(state)) {
    tick_room.reset();  // a broken room is built anew by the next run
    return;
  }
  if (!shows(window, base.lines)) {
    state.SkipWithError("the window did not show the chat file put back");
    tick_room.reset();
    return;
  }
  count_bytes(state);
}

void BM_LockFile(benchmark::State& state) {
  const std::string path = Scratch::get().file("lock-bench.txt");
  for (auto _ : state) {
    velodi::Refusal why{};
    std::optional<velodi::ShareLock> lock = velodi::ShareLock::take(path, &why);
    if (!lock || !lock->held()) {
      state.SkipWithError("the lock file was not taken");
      return;
    }
    lock->release();
  }
}

// The chat file sizes every benchmark runs at.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_CatRead)->Apply(sizes);
BENCHMARK(BM_RawRead)->Apply(sizes);
BENCHMARK(BM_Load)->Apply(sizes);
BENCHMARK(BM_Save)->Apply(sizes);
BENCHMARK(BM_Post)->Apply(sizes);
BENCHMARK(BM_LockFile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TickIdle)->Apply(sizes);
BENCHMARK(BM_FirstPaint)->Apply(sizes);
// Each iteration also spends a process start and a post of the whole file outside the timer,
// so the timed part is kept short to bound the run.
BENCHMARK(BM_TickChanged)->Apply(sizes)->MinTime(0.2);

}  // namespace

int main(int argc, char** argv) {
  // --with-gib is this program's own option: taken out before the library sees the arguments.
  bool with_gib = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--with-gib") continue;
    with_gib = true;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  if (with_gib) {
    constexpr std::int64_t kGib = std::int64_t{1} << 30;
    benchmark::RegisterBenchmark("BM_CatRead", BM_CatRead)->Arg(kGib)->Unit(benchmark::kMillisecond)->UseRealTime();
    // Each iteration also waits, untimed, for the whole GiB to be loaded and checked: a few do.
    benchmark::RegisterBenchmark("BM_FirstPaint", BM_FirstPaint)
        ->Arg(kGib)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
  }
  // No display is needed: the windows are drawn offscreen.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  velodi::ignore_file_size_signal();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  velodi::use_boxes(&recording_boxes);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int result = 0;
  try {
    Scratch::get();
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "room_bench: %s\n", e.what());
    result = 1;
  }
  benchmark::Shutdown();
  tick_room.reset();  // the window goes before the application
  velodi::use_boxes(nullptr);
  Scratch::get().remove();
  return result;
}
