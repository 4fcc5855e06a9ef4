// net_wm_ping: how long a program's window keeps an X client waiting at worst, measured as a
// window manager measures it: by _NET_WM_PING round trips.
//
//   net_wm_ping --pid PID [--seconds S] [--window-wait S]
//
// Waits (up to --window-wait seconds, 60 unless told) for a mapped top-level window of process
// PID that takes part in _NET_WM_PING, then for S seconds (30 unless told), until the window
// goes or until SIGTERM, sends it a ping, waits for the answer, rests 5 ms and sends the next.
// A Qt program answers a ping on its window's thread, between two of its events, so the longest
// round trip is the longest time that thread was kept from its events (and from painting) while
// the pings went on, to within a few milliseconds. Prints the longest and the median round
// trip, every round trip above 50 ms with the second it began, then the same as one JSON line
// for scripts.
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Set by SIGTERM or SIGINT: the pings end and the report is printed.
volatile std::sig_atomic_t stopped = 0;
extern "C" void stop(int) { stopped = 1; }

struct Options {
  long pid = 0;
  double seconds = 30;
  double window_wait = 60;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    char* end = nullptr;
    const double value = std::strtod(argv[i + 1], &end);
    if (end == argv[i + 1] || *end != '\0' || value <= 0) return std::nullopt;
    if (name == "--pid") {
      o.pid = static_cast<long>(value);
    } else if (name == "--seconds") {
      o.seconds = value;
    } else if (name == "--window-wait") {
      o.window_wait = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.pid <= 0) return std::nullopt;
  return o;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                       &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The 32-bit values of a window's property, empty when it has none.
std::vector<std::uint32_t> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
  const xcb_get_property_cookie_t cookie = xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c, cookie, nullptr),
                                                                        &std::free);
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

struct Atoms {
  xcb_atom_t protocols;
  xcb_atom_t ping;
  xcb_atom_t pid;
};

// The largest mapped top-level window of the process that answers pings; none yet when 0.
xcb_window_t window_of(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms, long pid) {
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
  if (!tree) return 0;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  xcb_window_t best = 0;
  long best_area = 0;
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    const xcb_window_t w = children[i];
    const auto owner = property(c, w, atoms.pid);
    if (owner.empty() || owner[0] != static_cast<std::uint32_t>(pid)) continue;
    const auto protocols = property(c, w, atoms.protocols);
    if (std::find(protocols.begin(), protocols.end(), atoms.ping) == protocols.end()) continue;
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr), &std::free);
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr), &std::free);
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const long area = static_cast<long>(geometry->width) * geometry->height;
    if (area > best_area) {
      best = w;
      best_area = area;
    }
  }
  return best;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

int run(const Options& o) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "net_wm_ping: cannot reach the X display\n");
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const Atoms atoms{atom(c, "WM_PROTOCOLS"), atom(c, "_NET_WM_PING"), atom(c, "_NET_WM_PID")};
  // Qt sends the answer to the root window for whoever takes its structure events (or redirects
  // its substructure, as a window manager does); the window's end comes as a substructure event.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);

  const Clock::time_point waiting = Clock::now();
  xcb_window_t window = 0;
  while ((window = window_of(c, root, atoms, o.pid)) == 0) {
    if (ms_between(waiting, Clock::now()) > o.window_wait * 1000) {
      std::fprintf(stderr, "net_wm_ping: no window of process %ld answers pings\n", o.pid);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const Clock::time_point start = Clock::now();
  std::vector<double> trips;
  std::vector<std::pair<double, double>> long_trips;  // when (s) and how long (ms)
  bool window_gone = false;
  for (std::uint32_t serial = 1; ms_between(start, Clock::now()) < o.seconds * 1000 && !window_gone && !stopped;
       ++serial) {
    xcb_client_message_event_t ping{};
    ping.response_type = XCB_CLIENT_MESSAGE;
    ping.format = 32;
    ping.window = window;
    ping.type = atoms.protocols;
    ping.data.data32[0] = atoms.ping;
    ping.data.data32[1] = serial;  // stands in the timestamp's place, which the answer echoes
    ping.data.data32[2] = window;
    const Clock::time_point sent = Clock::now();
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ping));
    xcb_flush(c);
    bool answered = false;
    while (!answered && !stopped) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(c), &std::free);
      if (!event) {
        if (xcb_connection_has_error(c)) return 1;
        if (ms_between(start, Clock::now()) > o.seconds * 1000 + 60'000) break;  // a minute past the end
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, 100);
        continue;
      }
      const std::uint8_t type = event->response_type & 0x7F;
      if (type == XCB_DESTROY_NOTIFY && reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window == window) {
        window_gone = true;
        break;
      }
      if (type != XCB_CLIENT_MESSAGE) continue;
      const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
      answered = answer->type == atoms.protocols && answer->data.data32[0] == atoms.ping &&
                 answer->data.data32[1] == serial && answer->data.data32[2] == window;
    }
    if (!answered) break;
    const double trip = ms_between(sent, Clock::now());
    trips.push_back(trip);
    if (trip > 50) long_trips.push_back({std::chrono::duration<double>(sent - start).count(), trip});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  xcb_disconnect(c);
  if (trips.empty()) {
    std::fprintf(stderr, "net_wm_ping: no ping was answered\n");
    return 1;
  }
  const double longest = *std::max_element(trips.begin(), trips.end());
  std::vector<double> sorted = trips;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::printf("window 0x%x of process %ld: %zu pings in %.1f s, longest round trip %.1f ms, median %.2f ms\n", window,
              o.pid, trips.size(), std::chrono::duration<double>(Clock::now() - start).count(), longest, median);
  for (const auto& [at, ms] : long_trips) std::printf("  round trip at %.2f s took %.1f ms\n", at, ms);
  std::printf("{\"pings\": %zu, \"longest_ms\": %.1f, \"median_ms\": %.2f, \"over_50_ms\": %zu}\n", trips.size(), longest,
              median, long_trips.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: net_wm_ping --pid PID [--seconds S] [--window-wait S]\n");
    return 2;
  }
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  return run(*options);
}
