// A simulated busy room: many processes sharing one chat file the way running copies do.
//
// Each simulated copy probes and loads the chat file every tick, as the main window does, and
// posts its lines at random moments with the room code. At the end the chat file is checked
// for every line whose post reported success.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velodi {

struct SimOptions {
  int copies = 0;
  double seconds = 0;
  int tick_ms = 0;
  int posts = 0;
  std::string dir;  // room folder; a new temporary one when empty
};

// Parses "--copies N --seconds S --tick-ms T --posts P [--dir D]"; nothing on wrong usage.
std::optional<SimOptions> parse_sim_options(const std::vector<std::string>& args);

// Runs the simulation and prints "copies=N posts=X lost=L failed=F p99_post_ms=M", where X is
// the number of posts made, L those reported as done but missing from the chat file and F
// those that gave up with an error. Returns 0 when nothing was lost, 1 otherwise.
int run_sim(const SimOptions& options, std::ostream& out);

}  // namespace velodi
