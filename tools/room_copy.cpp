#include "room_copy.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "line_file.h"
#include "loss_check.h"
#include "post_check.h"
#include "room.h"

namespace velodi {

namespace {

// The tick's load, as the main window makes it: only a changed file is read, and lines on top
// of those shown are compared rather than read whole. Each load is checked for the posts.
class Ticks {
 public:
  Ticks(const CopyOptions& o, std::ostream& out) : o_(o), out_(out) {}

  // A tick's load; whole, the file is read whatever its stamp says.
  void load(bool whole = false) {
    try {
      if (!probe(o_.chat, FileKind::room)) return;
      if (whole) seen_ = FileStamp{};
      std::optional<LineList> lines = load_if_changed(o_.chat, &seen_, FileKind::room, nullptr, &shown_);
      if (!lines) return;
      // Both checks look at one fresh read when a load is not what they expect (a post gone,
      // lines not just on top), made under the lock and past what the client has cached, so
      // that a load that met another machine's change half done is not taken for the room.
      std::optional<LineList> again;
      const auto read_again = [this, &again] {
        if (!again) {
          std::this_thread::sleep_for(PostCheck::kSecondLook);
          again = load_afresh(o_.chat, FileKind::room);
        }
        return *again;
      };
      std::vector<std::string> gone = look_for_losses(shown_, *lines, read_again).gone;
      for (const PostCheck::Lost& lost : check_.look(o_.chat, *lines, read_again)) {
        out_ << "lost " << lost.line << std::endl;
        ++reported_;
        const auto same = std::find(gone.begin(), gone.end(), lost.line);
        if (same != gone.end()) gone.erase(same);
      }
      for (const std::string& line : gone) {
        out_ << "gone " << line << std::endl;
        ++reported_;
      }
      // What the fresh read found is what the next load follows: the first one may be torn.
      shown_ = again ? std::move(*again) : std::move(*lines);
    } catch (const std::exception& e) {
      // As a tick's error box: the next tick tries again.
      out_ << "load failed: " << e.what() << std::endl;
    }
  }

  // Posts line k; false when the post raised.
  bool post_line(int k) {
    const std::string text = "line " + std::to_string(k);
    const auto start = std::chrono::steady_clock::now();
    try {
      LineList below = post(o_.chat, o_.handle, text);
      // The lines the post read take the place of those shown: looked at as a load's are.
      for (const std::string& line : look_for_losses(shown_, below).gone) {
        out_ << "gone " << line << std::endl;
        ++reported_;
      }
      check_.posted(o_.chat, o_.handle + std::string(kEntryMark) + text, text, below);
      shown_ = std::move(below);  // the window shows the lines the post read
      seen_ = FileStamp{};
      out_ << "ok " << k << std::endl;
      return true;
    } catch (const std::exception& e) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      out_ << "failed " << k << ": " << e.what() << " (after " << took.count() << " ms)" << std::endl;
      return false;
    }
  }

  int reported() const { return reported_; }

 private:
  const CopyOptions& o_;
  std::ostream& out_;
  PostCheck check_;
  FileStamp seen_;
  LineList shown_;
  int reported_ = 0;
};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

std::optional<CopyOptions> parse_copy_options(const std::vector<std::string>& args) {
  if (args.size() != 8) return std::nullopt;
  CopyOptions o;
  o.chat = args[0];
  o.handle = args[1];
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    try {
      if (name == "--posts") {
        o.posts = std::stoi(value);
      } else if (name == "--interval-ms") {
        o.interval_ms = std::stoi(value);
      } else if (name == "--until") {
        o.until = value;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.posts < 1 || o.interval_ms < 1 || o.until.empty()) return std::nullopt;
  return o;
}

int run_copy(const CopyOptions& o, std::ostream& out) {
  const auto interval = std::chrono::milliseconds(o.interval_ms);
  Ticks ticks(o, out);
  // The room is shown before anything is posted, as the window shows it when it opens.
  ticks.load();
  int failed = 0;
  for (int k = 1; k <= o.posts; ++k) {
    if (!ticks.post_line(k)) ++failed;
    std::this_thread::sleep_for(interval);
    ticks.load();
  }
  out << "posted" << std::endl;
  while (!exists(o.until)) {
    std::this_thread::sleep_for(interval);
    ticks.load();
  }
  // The last look reads the file whatever its stamp says: a client that caches the file's
  // times and size can keep a change from the ticks for a while, longer than the lab waits.
  ticks.load(true);
  out << "posts=" << o.posts << " failed=" << failed << " reported=" << ticks.reported() << std::endl;
  return 0;
}

}  // namespace velodi
