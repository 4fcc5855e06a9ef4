// The session's look at its room besides the lines it shows, made on the room worker with the
// send or the tick's load whose lines it looks at:
//  - which kind of share the chat file is on (share_kind.h), the first time a chat file is
//    looked at;
//  - whether this copy's posts stay in the chat file (post_check.h);
//  - whether the lines of the last load are still there (loss_check.h), whoever wrote them;
//  - whether the room was wiped to its banner, or reset (the count at 0), while this copy was
//    counted in it.
// What it finds (RoomFinding) the window shows in its notice (room_watch.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "line_list.h"
#include "post_check.h"
#include "share_kind.h"

namespace velodi::session {

// What a look at a load found, for the window to show.
struct RoomFinding {
  std::string chat;
  std::optional<ShareKind> share;      // the chat file's share, the first time it is looked at
  std::vector<PostCheck::Lost> lost;   // this copy's lines found gone
  std::vector<std::string> gone;       // other lines of the last load found gone
  bool wiped = false;                  // none of the lines shown is left, the banner alone
  bool reset = false;                  // wiped, and the count at 0: the room was reset
  bool rejoined = false;               // and this copy joined it again (the session does)
  std::optional<LineList> fresh;       // the fresh read made when lines seemed gone: the file
                                       // as it is, where the load looked at may have been torn
};

// Tells what a path lies on: share_kind unless a test has put its own in place.
using ShareClassifier = std::function<ShareKind(const std::string& path)>;
ShareClassifier& share_classifier();

// Used on the worker only.
class RoomLook {
 public:
  // A post of line (bytes as written) for typed (UTF-8) went into chat on top of the lines below.
  void posted(const std::string& chat, const std::string& line, const std::string& typed, const LineList& below);
  // A load of chat read loaded, following the lines shown (of the same file when the last look
  // or post was of chat); log, when not empty, is the chat log file whose count tells a reset.
  // Never raises (a look that cannot be finished leaves the posts watched for the next load,
  // and the lines shown are looked for again then).
  RoomFinding look(const std::string& chat, const LineList& loaded, const LineList& shown = {},
                   const std::string& log = {});

 private:
  PostCheck check_;
  std::string classified_;  // the chat file whose share was told last
  std::string looked_at_;   // the chat file of the last look or post: the lines shown are its
};

}  // namespace velodi::session
