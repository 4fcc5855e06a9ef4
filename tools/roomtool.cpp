// roomtool: the room code on the command line, for tests, scripts and benchmarks.
//
//   roomtool load FILE                      print the lines of the room file FILE in their
//                                           file form (as a copy loads it: a journal left
//                                           beside it is settled first)
//   roomtool probe FILE                     print "yes" or "no"
//   roomtool join LOG                       count one more in the room
//   roomtool post CHAT HANDLE TEXT          post HANDLE >TEXT
//   roomtool leave CHAT LOG HANDLE          leave the room as HANDLE
//   roomtool rewrite CHAT                   rewrite CHAT without a new line
//   roomtool hold FILE SECONDS shared|exclusive
//                                           hold FILE as a load or a save would, print "held",
//                                           let go after SECONDS (0 to 10000000)
//   roomtool sim --copies N --seconds S --tick-ms T --posts P
//                                           simulate N copies sharing one room
//   roomtool share PATH                     print what PATH lies on: "local", "smb", "smb nobrl",
//                                           "nfs", "nfs local locks", "fuse CLIENT" or "fuse",
//                                           then whether copies on other machines are kept out
//   roomtool copy CHAT HANDLE --posts N --interval-ms I --until FILE
//                                           one copy in a room: N posts with a load between,
//                                           each post checked to stay in CHAT (see room_copy.h)
//
// An error of the room code, or any other (memory that cannot be had), prints its message on
// standard error and exits 1; wrong usage exits 2.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "file_hold.h"
#include "line_file.h"
#include "room.h"
#include "room_copy.h"
#include "room_sim.h"
#include "share_kind.h"

namespace {

using namespace velodi;

constexpr int kUsage = 2;
constexpr int kFailure = 1;
// The longest hold asked for: far beyond any test, well within what a sleep can be given.
constexpr double kLongestHold = 1e7;

int usage() {
  std::cerr << "usage: roomtool load FILE | probe FILE | join LOG | post CHAT HANDLE TEXT |\n"
               "       leave CHAT LOG HANDLE | rewrite CHAT | hold FILE SECONDS shared|exclusive |\n"
               "       sim --copies N --seconds S --tick-ms T --posts P | share PATH |\n"
               "       copy CHAT HANDLE --posts N --interval-ms I --until FILE\n";
  return kUsage;
}

int hold(const std::string& path, const std::string& seconds_text, const std::string& kind) {
  if (kind != "shared" && kind != "exclusive") return usage();
  double seconds = 0;
  std::size_t used = 0;
  try {
    seconds = std::stod(seconds_text, &used);
  } catch (const std::exception&) {
    return usage();
  }
  // "inf", "nan", a negative or a vast time cannot be slept; "1x" is no number.
  if (used != seconds_text.size() || !std::isfinite(seconds) || seconds < 0 || seconds > kLongestHold) return usage();
  const bool shared = kind == "shared";
  Refusal why{};
  auto held = FileHold::take(path, shared ? HoldMode::read : HoldMode::create, &why);
  if (!held) {
    if (shared) throw EFOpenError(path);
    throw EFCreateError(path);
  }
  std::cout << "held" << std::endl;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return 0;
}

int run(const std::vector<std::string>& a) {
  if (a.empty()) return usage();
  const std::string& command = a[0];
  const std::size_t n = a.size() - 1;
  if (command == "load" && n == 1) {
    const LineList list = load(a[1], FileKind::room);
    // An empty file's text may point nowhere, which fwrite is not to be given.
    if (!list.text().empty()) std::fwrite(list.text().data(), 1, list.text().size(), stdout);
    return 0;
  }
  if (command == "probe" && n == 1) {
    std::cout << (probe(a[1]) ? "yes" : "no") << '\n';
    return 0;
  }
  if (command == "join" && n == 1) {
    join(a[1]);
    return 0;
  }
  if (command == "post" && n == 3) {
    post(a[1], a[2], a[3]);
    return 0;
  }
  if (command == "leave" && n == 3) {
    leave(a[1], a[2], a[3]);
    return 0;
  }
  if (command == "rewrite" && n == 1) {
    rewrite(a[1]);
    return 0;
  }
  if (command == "hold" && n == 3) return hold(a[1], a[2], a[3]);
  if (command == "sim") {
    const auto options = parse_sim_options(std::vector<std::string>(a.begin() + 1, a.end()));
    if (!options) return usage();
    return run_sim(*options, std::cout);
  }
  if (command == "share" && n == 1) {
    const ShareKind kind = share_kind(a[1]);
    std::cout << share_class_name(kind) << ": "
              << (keeps_machines_apart(kind) ? "keeps copies on other machines out"
                                             : "does not keep copies on other machines out")
              << '\n';
    return 0;
  }
  if (command == "copy") {
    const auto options = parse_copy_options(std::vector<std::string>(a.begin() + 1, a.end()));
    if (!options) return usage();
    return run_copy(*options, std::cout);
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  velodi::ignore_file_size_signal();
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return kFailure;
  } catch (...) {
    std::cerr << "unknown error\n";
    return kFailure;
  }
}
