// window_stall: how long the main window's thread is kept from its events at worst while
// another copy posts to the room, measured by how late a 10 ms heartbeat on that thread fires.
//
//   window_stall [--room FOLDER] [--chat-mib N] [--long-line-mib M] [--posts P] [--interval-ms I]
//                [--exit yes|no] [--find TEXT] [--find-at newest|oldest] [--empty-lines yes|no]
//                [--gesture scroll|triple-click] [--net-wm-ping yes|no]
//
// Lays out a room in FOLDER (a new temporary folder unless given; pass the folder that a
// simulated slow share slows, see tools/slow_share.c) with a chat file of N MiB (10 unless
// told) of ordinary chat lines, the newest of them, when M is given, one line of M MiB; builds
// the real main window in a program folder of its own on Qt's offscreen platform and, once it
// shows the chat file, has another process (`roomtool post`) post P lines (20 unless told), one
// every I ms (1000 unless told), or I ms after the one before when that took longer, and
// reports the posts per second that made; with --exit yes the window then runs Exit (its
// rewrite and the leave), which the heartbeat goes on through. Prints the longest
// heartbeat lateness, how many posts failed, and the boxes the window would have shown, then
// the same as one JSON line for scripts.
//
// With --find TEXT, a line holding TEXT stands a little above the first MiB from the top (the
// newest MiB), and half a second into the posts TEXT is typed into the find bar (opened a fifth
// of a second before, as Ctrl+F comes before the typing):
// it reports when the first match was shown and when every match of the chat file was counted,
// while the heartbeat and the posts go on. With --find-at oldest the line stands a little above
// the end of the file instead (the oldest lines), so that the search goes through all of it
// before it shows a match; the run then lasts until every match is counted. Beside it, the same
// chat file is searched with `grep -c TEXT` (the time a plain search through it takes, the file
// being in the page cache as it is for the window).
//
// With --empty-lines yes the chat file is N MiB of empty lines below the one text line of the
// long line, when asked for, as a room that `yes ""` filled. With --gesture, every 300 ms while
// the posts go on the transcript gets a gesture through its own event handlers: `scroll` turns
// the wheel down a notch and, the next time, back up (each first scroll after a reload asks the
// view how far down it may go), `triple-click` triple-clicks its top line (with
// --long-line-mib, the long line).
//
// With --net-wm-ping yes the window is a real X11 one (Qt's xcb platform, on the display that
// DISPLAY names: run it under Xvfb, `xvfb-run -a`), and net_wm_ping times its _NET_WM_PING
// round trips from its first tick to the end, as a window manager sees the window answer: the
// longest round trip is reported beside the heartbeat's lateness ("ping_ms" in the JSON line).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QLineEdit>

#include "main_window.h"
#include "boxes.h"
#include "file_hold.h"
#include "find_bar.h"
#include "startup.h"
#include "transcript_view.h"

#ifndef ROOMTOOL_PATH
#error "ROOMTOOL_PATH must name the roomtool program"
#endif
#ifndef NET_WM_PING_PATH
#error "NET_WM_PING_PATH must name the net_wm_ping program"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kBeat(10);

double seconds_since(Clock::time_point start, Clock::time_point then) {
  return std::chrono::duration<double>(then - start).count();
}

struct Options {
  std::string room;
  std::size_t chat_mib = 10;
  std::size_t long_line_mib = 0;
  int posts = 20;
  int interval_ms = 1000;
  bool exit = false;  // then Exit, after the posts
  std::string find;   // searched for with the find bar, when given
  bool find_oldest = false;  // the line to find stands near the oldest end
  bool empty_lines = false;  // the chat file's lines are empty ones
  std::string gesture;       // "scroll" or "triple-click", when given
  bool net_wm_ping = false;  // the window is an X11 one, timed by _NET_WM_PING round trips too
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    try {
      if (name == "--room") {
        o.room = value;
      } else if (name == "--chat-mib") {
        o.chat_mib = std::stoul(value);
      } else if (name == "--long-line-mib") {
        o.long_line_mib = std::stoul(value);
      } else if (name == "--posts") {
        o.posts = std::stoi(value);
      } else if (name == "--interval-ms") {
        o.interval_ms = std::stoi(value);
      } else if (name == "--find") {
        if (value.empty()) return std::nullopt;
        o.find = value;
      } else if (name == "--find-at") {
        if (value != "newest" && value != "oldest") return std::nullopt;
        o.find_oldest = value == "oldest";
      } else if (name == "--empty-lines") {
        if (value != "yes" && value != "no") return std::nullopt;
        o.empty_lines = value == "yes";
      } else if (name == "--gesture") {
        if (value != "scroll" && value != "triple-click") return std::nullopt;
        o.gesture = value;
      } else if (name == "--net-wm-ping") {
        if (value != "yes" && value != "no") return std::nullopt;
        o.net_wm_ping = value == "yes";
      } else if (name == "--exit") {
        if (value != "yes" && value != "no") return std::nullopt;
        o.exit = value == "yes";
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.chat_mib == 0 || o.posts < 0 || o.interval_ms < 0) return std::nullopt;
  return o;
}

// A new temporary folder, removed with its content at the end.
class Scratch {
 public:
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "velodi-stall-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = templ;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// About mib MiB of chat lines, newest first, the room banner last; with a long line of
// long_mib MiB (Japanese and ASCII words with spaces) on top when asked for, and a line holding
// find a little above the end of the first MiB when it is given (or of the file, find_oldest).
std::string chat_bytes(std::size_t mib, std::size_t long_mib, const std::string& find, bool find_oldest,
                       bool empty_lines) {
  static const char* const handles[] = {"taro", "hanako", "佐藤", "Mike", "たなか", "bob"};
  static const char* const phrases[] = {"今日の会議は3時からです", "了解です", "ok, thanks!",
                                        "the build is green again", "資料を共有フォルダに置きました",
                                        "see you tomorrow", "ランチ行きませんか？", "coffee?"};
  std::mt19937 rng(7);
  std::string bytes;
  if (long_mib > 0) {
    std::string line = "long >";
    while (line.size() < long_mib << 20) line += std::string(phrases[rng() % 8]) + " ";
    bytes += line + "\r\n";
  }
  if (empty_lines) {
    bytes.resize(bytes.size() + (mib << 20), '\n');
    for (std::size_t i = bytes.size() - (mib << 20); i < bytes.size(); i += 2) bytes[i] = '\r';
    return bytes;
  }
  const std::size_t find_at = find_oldest ? (mib << 20) - (1u << 14) : (1u << 20) - (1u << 14);
  bool found_placed = find.empty();
  bytes.reserve((mib << 20) + 4096);
  while (bytes.size() < mib << 20) {
    if (!found_placed && bytes.size() >= find_at) {
      bytes += "hana >" + find + " はここです\r\n";
      found_placed = true;
    }
    std::string line = std::string(handles[rng() % 6]) + " >" + phrases[rng() % 8];
    for (unsigned n = rng() % 4; n > 0; --n) line += std::string(" ") + phrases[rng() % 8];
    bytes += line + "\r\n";
  }
  return bytes + "--Velodi2 ChatSystem--\r\n";
}

// How long `grep -c text file` takes, in ms; -1 when it cannot run.
double grep_count_ms(const std::string& text, const std::string& file) {
  std::string program = "grep";
  std::string count = "-c";
  std::string pattern = text;
  std::string path = file;
  char* argv[] = {program.data(), count.data(), pattern.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto began = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;  // 1: no line matched
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// Boxes that count what would have been shown and answer at once.
class CountingBoxes final : public velodi::Boxes {
 public:
  void message(const std::string& text) override { seen.push_back("message: " + text); }
  void error(const std::string& message) override { seen.push_back("error: " + message); }
  std::optional<std::string> open_file(const std::string&) override { return std::nullopt; }
  bool close_without_leaving(const std::string& message) override {
    seen.push_back("close without leaving: " + message);
    return false;
  }
  std::vector<std::string> seen;
};

// Runs `roomtool post CHAT other TEXT`; answers whether it succeeded.
bool post(const std::string& chat, const std::string& text) {
  std::string program = ROOMTOOL_PATH;
  std::string command = "post";
  std::string chat_arg = chat;
  std::string handle = "other";
  std::string text_arg = text;
  char* argv[] = {program.data(), command.data(), chat_arg.data(), handle.data(), text_arg.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// net_wm_ping timing this process's window, from start() until finish(), which answers the
// longest round trip in ms (-1 when it timed none).
class PingTimer {
 public:
  void start() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    std::string program = NET_WM_PING_PATH;
    std::string pid_flag = "--pid";
    std::string pid = std::to_string(::getpid());
    std::string seconds_flag = "--seconds";
    std::string seconds = "86400";  // until finish()
    char* argv[] = {program.data(), pid_flag.data(), pid.data(), seconds_flag.data(), seconds.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    out_ = ends[0];
  }
  double finish() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    std::fputs(report.c_str(), stdout);
    const std::size_t at = report.rfind("\"longest_ms\": ");
    return at == std::string::npos ? -1 : std::strtod(report.c_str() + at + 14, nullptr);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The heartbeat on the window's thread and the worst lateness it saw.
class Heartbeat {
 public:
  Heartbeat() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kBeat);
    QObject::connect(&timer_, &QTimer::timeout, [this] { beat(); });
  }
  void start() {
    clock_.start();
    last_ = 0;
    timer_.start();
  }
  double worst_ms() const { return static_cast<double>(worst_ns_) / 1e6; }
  int late_beats() const { return late_beats_; }
  // When (seconds since the start) and by how much (ms) each beat more than 50 ms late was.
  const std::vector<std::pair<double, double>>& late_at() const { return late_at_; }

 private:
  void beat() {
    const qint64 now = clock_.nsecsElapsed();
    const qint64 late = now - last_ - std::chrono::nanoseconds(kBeat).count();
    worst_ns_ = std::max(worst_ns_, late);
    if (late > 50'000'000) {
      ++late_beats_;
      late_at_.push_back({static_cast<double>(now) / 1e9, static_cast<double>(late) / 1e6});
    }
    last_ = now;
  }
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 worst_ns_ = 0;
  int late_beats_ = 0;
  std::vector<std::pair<double, double>> late_at_;
};

int run(const Options& o, int argc, char** argv) {
  Scratch scratch;
  const std::string room = o.room.empty() ? scratch.path() + "/room" : o.room;
  fs::create_directories(room);
  const std::string chat = room + "/chat.txt";
  const std::string log = room + "/chatlog.txt";
  write_file(chat, chat_bytes(o.chat_mib, o.long_line_mib, o.find, o.find_oldest, o.empty_lines));
  const double grep_ms = o.find.empty() ? -1 : grep_count_ms(o.find, chat);
  write_file(log, "1\r\n");
  const std::string program = scratch.path() + "/program/";
  fs::create_directories(program);
  write_file(program + "set.dat", chat + "\r\nmeasure\r\n" + log + "\r\n");

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  CountingBoxes boxes;
  velodi::use_boxes(&boxes);
  int failed = 0;
  double posting_seconds = 0;
  double exit_seconds = 0;  // how long Exit took, when it was asked for
  double find_first_ms = -1;  // from the text typed to the first match shown
  double find_all_s = -1;     // to every match counted
  std::size_t find_matches = 0;
  std::vector<std::pair<double, double>> post_times;  // when each post began and ended, in seconds
  Heartbeat heartbeat;
  PingTimer pings;
  double ping_ms = -1;
  {
    std::unique_ptr<velodi::ui::MainWindow> window = velodi::create_windows(program);
    if (!window) throw std::runtime_error("the window did not start");
    window->show();
    // Until the first tick has shown the chat file.
    QElapsedTimer waiting;
    waiting.start();
    while (window->Memo1->lines().empty() && waiting.elapsed() < 120'000) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (window->Memo1->lines().empty()) throw std::runtime_error("the window never showed the chat file");

    std::atomic<int> failures{0};
    std::atomic<bool> find_finished{o.find.empty()};
    const auto posting_started = Clock::now();
    if (o.net_wm_ping) pings.start();
    heartbeat.start();
    QElapsedTimer finding;
    QTimer find_done;
    if (!o.find.empty()) {
      velodi::ui::FindBar* bar = window->find_bar();
      QObject::connect(bar, &velodi::ui::FindBar::match_shown, bar, [&] {
        if (find_first_ms < 0) find_first_ms = static_cast<double>(finding.nsecsElapsed()) / 1e6;
      });
      find_done.setInterval(5);
      QObject::connect(&find_done, &QTimer::timeout, bar, [&, bar] {
        if (bar->searching()) return;
        find_all_s = static_cast<double>(finding.nsecsElapsed()) / 1e9;
        find_matches = bar->match_count();
        find_done.stop();
        find_finished = true;
      });
      // Ctrl+F comes a moment before the text is typed, as a user's hands go.
      QTimer::singleShot(300, bar, [bar] { bar->open(); });
      QTimer::singleShot(500, bar, [&, bar] {
        bar->open();
        finding.start();
        bar->field()->setText(QString::fromStdString(o.find));
        find_done.start();
      });
    }
    // The gestures, as the window gets them from the mouse.
    QTimer gestures;
    gestures.setInterval(300);
    bool wheel_down = true;
    QObject::connect(&gestures, &QTimer::timeout, window->Memo1, [&] {
      velodi::ui::TranscriptView* view = window->Memo1;
      const QPointF at(20, 8);
      if (o.gesture == "scroll") {
        QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, wheel_down ? -120 : 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &wheel);
        wheel_down = !wheel_down;
        return;
      }
      const QPointF global = view->mapToGlobal(at);
      for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                                      QEvent::MouseButtonRelease, QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent click(type, at, global, Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(view, &click);
      }
    });
    if (!o.gesture.empty()) gestures.start();
    std::thread poster([&] {
      // A post starts every interval, or, when the one before took longer than that (a large
      // file on a slow share), an interval after it ended, as a person waits to see it.
      const auto interval = std::chrono::milliseconds(o.interval_ms);
      auto next = Clock::now() + interval;
      for (int i = 1; i <= o.posts; ++i) {
        std::this_thread::sleep_until(next);
        const auto began = Clock::now();
        if (!post(chat, "post " + std::to_string(i))) ++failures;
        post_times.push_back({seconds_since(posting_started, began), seconds_since(posting_started, Clock::now())});
        next = std::max(next + interval, Clock::now() + interval);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // time to show the last post
      // A search through the oldest lines may take longer than the posts: the run waits for it.
      for (int waited = 0; o.find_oldest && !find_finished && waited < 120'000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (o.exit) {
        // Exit as a user would: its rewrite and leave run while the heartbeat goes on, and the
        // window's close ends the event loop.
        QMetaObject::invokeMethod(window.get(), [&window, &exit_seconds] {
          const auto began = Clock::now();
          window->Exit1Click();
          exit_seconds = std::chrono::duration<double>(Clock::now() - began).count();
        }, Qt::QueuedConnection);
      } else {
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
      }
    });
    QApplication::exec();
    poster.join();
    if (o.net_wm_ping) ping_ms = pings.finish();
    gestures.stop();
    posting_seconds = std::chrono::duration<double>(Clock::now() - posting_started).count() - 1.5;
    failed = failures.load();
    window->stop_timer();
    window->finish_pending();
  }
  velodi::use_boxes(nullptr);

  std::printf("chat file %zu MiB%s%s, %d posts in %.1f s (one every %d ms at most)\n", o.chat_mib,
              o.empty_lines ? " of empty lines" : "",
              o.long_line_mib > 0 ? (" with a line of " + std::to_string(o.long_line_mib) + " MiB").c_str() : "",
              o.posts, posting_seconds, o.interval_ms);
  std::printf("longest stall of the window's thread: %.1f ms (beats more than 50 ms late: %d)\n",
              heartbeat.worst_ms(), heartbeat.late_beats());
  if (o.net_wm_ping) std::printf("longest _NET_WM_PING round trip: %.1f ms\n", ping_ms);
  std::printf("posts that failed: %d of %d\n", failed, o.posts);
  if (o.exit) std::printf("Exit took %.1f s, with the heartbeat going\n", exit_seconds);
  if (!o.find.empty()) {
    std::printf("find \"%s\" near the %s end: first match shown after %.1f ms, %zu matches counted after %.2f s; "
                "grep -c took %.1f ms\n",
                o.find.c_str(), o.find_oldest ? "oldest" : "newest", find_first_ms, find_matches, find_all_s, grep_ms);
  }
  std::printf("boxes the window would have shown: %zu\n", boxes.seen.size());
  for (const auto& b : boxes.seen) std::printf("  %s\n", b.c_str());
  // When the stalls came, against when the posts ran, to tell what caused them.
  for (const auto& [at, ms] : heartbeat.late_at()) std::printf("  beat late at %.2f s by %.1f ms\n", at, ms);
  for (const auto& [from, to] : post_times) std::printf("  post from %.2f s to %.2f s\n", from, to);
  std::printf(
      "{\"stall_ms\": %.1f, \"posts\": %d, \"failed\": %d, \"boxes\": %zu, \"exit_s\": %.2f, \"find_first_ms\": %.1f, "
      "\"find_all_s\": %.2f, \"find_matches\": %zu, \"grep_ms\": %.1f, \"ping_ms\": %.1f}\n",
      heartbeat.worst_ms(), o.posts, failed, boxes.seen.size(), exit_seconds, find_first_ms, find_all_s, find_matches,
      grep_ms, ping_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: window_stall [--room FOLDER] [--chat-mib N] [--long-line-mib M] [--posts P] "
                 "[--interval-ms I] [--exit yes|no] [--find TEXT] [--find-at newest|oldest] [--empty-lines yes|no] "
                 "[--gesture scroll|triple-click] [--net-wm-ping yes|no]\n");
    return 2;
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", options->net_wm_ping ? "xcb" : "offscreen", 1);
  // The window is never the active one here: with no session bus, its lines notify no desktop.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  velodi::ignore_file_size_signal();
  try {
    return run(*options, argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_stall: %s\n", e.what());
    return 1;
  }
}
