/*
 * Forks one child process per simulated copy; the children post to and load one chat file, and
 * each sends a fixed-size record per post down a single pipe they share. The parent gathers the
 * records until every child has closed its end, then reaps the children and loads the chat file. A
 * post counts as lost when its record says it succeeded but its line is not in that final load.
 */
#include "room_sim.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "errors.h"
#include "line_file.h"
#include "room.h"

namespace velodi {

namespace {

using Clock = std::chrono::steady_clock;

// What one simulated copy reports back through its pipe.
struct PostRecord {
  // Crosses the pipe as raw bytes, so the fields have to stay plain values: a pointer or a
  // std::string would mean nothing in the parent.
  int copy;
  int index;
  int ok;              // 1 when the post reported success
  double millis;       // how long the post took
};

std::string sim_handle(int copy) { return "copy" + std::to_string(copy); }

// Copy and index together make each line unique, so one post's line cannot stand in for another's
// that is missing.
std::string sim_text(int copy, int index) {
  return "line " + std::to_string(index) + " of copy " + std::to_string(copy);
}

// The entry line that a post of sim_text by sim_handle leaves in the chat file.
std::string sim_line(int copy, int index) {
  return sim_handle(copy).append(kEntryMark).append(sim_text(copy, index));
}

// One copy: ticks every tick_ms and posts at its chosen moments; writes a PostRecord per post.
void run_copy(const SimOptions& o, const std::string& chat, int copy, int out_fd) {
  // The seed depends on the copy alone (1 for copy 0, 7920 for copy 1), so copies differ while a
  // repeated run plans the same moments.
  std::mt19937 random(static_cast<unsigned>(copy * 7919 + 1));
  std::uniform_real_distribution<double> moment(0.0, o.seconds);
  std::vector<double> when(static_cast<std::size_t>(o.posts));
  for (auto& w : when) w = moment(random);
  std::sort(when.begin(), when.end());

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(o.seconds);
  auto next_tick = start;
  std::size_t next_post = 0;
  FileStamp seen;
  // Posts that fall behind are still made after the time is up, so a run can last longer than
  // o.seconds.
  while (Clock::now() < end || next_post < when.size()) {
    const double now = std::chrono::duration<double>(Clock::now() - start).count();
    if (next_post < when.size() && when[next_post] <= now) {
      const auto t0 = Clock::now();
      PostRecord r{copy, static_cast<int>(next_post), 1, 0};
      try {
        post(chat, sim_handle(copy), sim_text(copy, r.index));
      } catch (const FileError&) {
        r.ok = 0;
      }
      r.millis = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      // A record is far smaller than PIPE_BUF, so writes from several copies never mix within one
      // record.
      if (::write(out_fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::_Exit(3);
      ++next_post;
      continue;
    }
    if (Clock::now() >= next_tick) {
      // A running copy's tick: probe, then load (only when the file changed).
      try {
        if (probe(chat)) load_if_changed(chat, &seen);
      } catch (const FileError&) {
      }
      // Counted from the planned time, not from now: with 100 ms ticks, a post that takes 350 ms
      // is followed by the overdue ticks about 1 ms apart.
      next_tick += std::chrono::milliseconds(o.tick_ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::optional<SimOptions> parse_sim_options(const std::vector<std::string>& args) {
  SimOptions o;
  if (args.size() % 2 != 0) return std::nullopt;
  try {
    for (std::size_t i = 0; i < args.size(); i += 2) {
      const std::string& key = args[i];
      const std::string& value = args[i + 1];
      if (key == "--copies") o.copies = std::stoi(value);
      else if (key == "--seconds") o.seconds = std::stod(value);
      else if (key == "--tick-ms") o.tick_ms = std::stoi(value);
      else if (key == "--posts") o.posts = std::stoi(value);
      else if (key == "--dir") o.dir = value;
      else return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (o.copies < 1 || o.seconds <= 0 || o.tick_ms < 1 || o.posts < 0) return std::nullopt;
  return o;
}

int run_sim(const SimOptions& o, std::ostream& out) {
  namespace fs = std::filesystem;
  std::string dir = o.dir;
  bool own_dir = false;
  if (dir.empty()) {
    std::string templ = (fs::temp_directory_path() / "roomsim-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw EFCreateError(templ);
    dir = templ;
    own_dir = true;
  }
  const std::string chat = dir + "/chat.txt";
  reset(chat);

  int fds[2];
  if (::pipe(fds) != 0) throw EFCreateError("pipe");
  std::vector<pid_t> children;
  for (int c = 0; c < o.copies; ++c) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      run_copy(o, chat, c, fds[1]);
      std::_Exit(0);
    }
    // When a fork fails the run goes on, and that copy's posts end up in the failed count.
    if (pid > 0) children.push_back(pid);
  }
  ::close(fds[1]);

  // Reading comes before waitpid because a child blocked on a full pipe would never exit. The loop
  // ends only when no write end is open, the parent's own included.
  std::vector<PostRecord> records;
  PostRecord r{};
  while (::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) records.push_back(r);
  ::close(fds[0]);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);

  const LineList final_lines = load(chat);
  // Holds views, not copies, so final_lines has to outlive it.
  std::set<std::string_view> present;
  for (std::size_t i = 0; i < final_lines.size(); ++i) present.insert(final_lines.item(i));
  int lost = 0;
  int failed = 0;
  std::vector<double> millis;
  for (const auto& rec : records) {
    if (!rec.ok) {
      ++failed;
      continue;
    }
    millis.push_back(rec.millis);
    if (present.count(sim_line(rec.copy, rec.index)) == 0) ++lost;
  }
  // A copy that died before reporting counts its missing posts as failed.
  failed += o.copies * o.posts - static_cast<int>(records.size());
  std::sort(millis.begin(), millis.end());
  double p99 = 0;
  // With 150 times the index is 148, the second largest; with 50 it is 49, the largest.
  if (!millis.empty()) p99 = millis[std::min(millis.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(millis.size())))];

  char p99_text[32];
  std::snprintf(p99_text, sizeof p99_text, "%.1f", p99);
  out << "copies=" << o.copies << " posts=" << records.size() << " lost=" << lost << " failed=" << failed
      << " p99_post_ms=" << p99_text << std::endl;
  if (own_dir) fs::remove_all(dir);
  return lost == 0 ? 0 : 1;
}

}  // namespace velodi
