// What the main window watches about its room besides showing its lines:
//  - which kind of share the chat file is on (share_kind.h); one that cannot keep copies on
//    other machines out is named in the window's notice, once per room and run;
//  - whether this copy's posts stay in the chat file (post_check.h); a line found gone is named
//    in the notice, and its text is put back in the input line when that is empty, so that
//    Enter sends it again. Nothing is written on the user's behalf;
//  - whether the lines of the last load are still there (loss_check.h), whoever wrote them; the
//    lines gone are named in the same notice, which counts them all;
//  - whether the room was reset while this copy was counted in it (the count lost on its way):
//    the notice says so, and the window joins the room again.
//
// The work is split by thread. posted() and look() run on the room worker, with the send and
// the tick's load whose lines they look at, and touch only the worker's half; show() runs on
// the window's thread with what look() found, and touches only the window's half.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "line_list.h"
#include "post_check.h"
#include "share_kind.h"

class QLineEdit;
class QWidget;

namespace velodi::ui {

class RoomNotice;

// What a look at a load found, for the window to show.
struct RoomFinding {
  std::string chat;
  std::optional<ShareKind> share;      // the chat file's share, the first time it is looked at
  std::vector<PostCheck::Lost> lost;   // this copy's lines found gone
  std::vector<std::string> gone;       // other lines of the last load found gone
  bool wiped = false;                  // none of the lines shown is left, the banner alone
  bool reset = false;                  // wiped, and the count at 0: the room was reset
  bool rejoined = false;               // and this copy joined it again (the window does)
  std::optional<LineList> fresh;       // the fresh read made when lines seemed gone: the file
                                       // as it is, where the load looked at may have been torn
};

// Tells what a path lies on: share_kind unless a test has put its own in place.
using ShareClassifier = std::function<ShareKind(const std::string& path)>;
ShareClassifier& share_classifier();

class RoomWatch {
 public:
  // The notice goes over the bottom edge of transcript; lines found gone go back into input.
  RoomWatch(QWidget* transcript, QLineEdit* input);

  // On the worker: a post of line (bytes as written) for typed (UTF-8) went into chat on top of
  // the lines below.
  void posted(const std::string& chat, const std::string& line, const std::string& typed, const LineList& below);
  // On the worker: a load of chat read loaded, following the lines shown (of the same file when
  // the last look or post was of chat); log, when not empty, is the chat log file whose count
  // tells a reset. Never raises (a look that cannot be finished leaves the posts watched for the
  // next load, and the lines shown are looked for again then).
  RoomFinding look(const std::string& chat, const LineList& loaded, const LineList& shown = {},
                   const std::string& log = {});

  // On the window's thread: shows what look() found.
  void show(const RoomFinding& finding);

  RoomNotice* notice() const { return notice_; }

 private:
  // The worker's half.
  PostCheck check_;
  std::string classified_;  // the chat file whose share was told last
  std::string looked_at_;   // the chat file of the last look or post: the lines shown are its
  // The window's half.
  RoomNotice* notice_;
  QLineEdit* input_;
  std::set<std::string> told_;  // rooms whose share was named in this run
  // The lines named in the notice of lines found gone, until it is closed, and the one of them
  // that went back into the input line.
  std::vector<std::string> lost_named_;
  std::size_t own_named_ = 0;  // how many of them this copy posted
  std::string put_back_;
};

}  // namespace velodi::ui
