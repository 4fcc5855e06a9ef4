// One copy of the program in a room, as the share lab runs it: posts its lines, loads the chat
// file between them as the main window's tick does, and checks after each post that the line
// stays in the file (post_check.h), printing every line it finds gone.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velodi {

struct CopyOptions {
  std::string chat;
  std::string handle;
  int posts = 0;
  int interval_ms = 0;  // from one post to the next, with one load between them
  std::string until;    // after its posts the copy goes on loading until this file exists
};

// Parses "CHAT HANDLE --posts N --interval-ms I --until FILE"; nothing on wrong usage.
std::optional<CopyOptions> parse_copy_options(const std::vector<std::string>& args);

// Loads the room, then posts HANDLE >line K for K from 1 to N, one every interval, with a load
// between; prints "ok K" for a post that went through, "failed K: MESSAGE (after MS ms)" for a
// post that raised, "posted" once the posts are done,
// then loads every interval until the file `until` exists and once more after; prints "lost
// LINE" for each of its own lines a load found gone, "gone LINE" for each other line of the load
// before that a load found gone (loss_check.h), "load failed: MESSAGE" for a load that raised,
// and at the end "posts=N failed=F reported=R". Returns 0.
int run_copy(const CopyOptions& options, std::ostream& out);

}  // namespace velodi
