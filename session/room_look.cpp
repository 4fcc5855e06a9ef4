#include "room_look.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "line_file.h"
#include "loss_check.h"
#include "room.h"

namespace velodi::session {

namespace {

// The lines of gone that are not among told (each line told stands for one of them).
std::vector<std::string> not_told(std::vector<std::string> gone, const std::vector<PostCheck::Lost>& told) {
  for (const PostCheck::Lost& lost : told) {
    const auto same = std::find(gone.begin(), gone.end(), lost.line);
    if (same != gone.end()) gone.erase(same);
  }
  return gone;
}

}  // namespace

ShareClassifier& share_classifier() {
  static ShareClassifier classifier = [](const std::string& path) { return share_kind(path); };
  return classifier;
}

void RoomLook::posted(const std::string& chat, const std::string& line, const std::string& typed,
                       const LineList& below) {
  check_.posted(chat, line, typed, below);
  looked_at_ = chat;
}

RoomFinding RoomLook::look(const std::string& chat, const LineList& loaded, const LineList& shown,
                            const std::string& log) {
  RoomFinding finding;
  finding.chat = chat;
  if (chat != classified_) {
    classified_ = chat;
    finding.share = share_classifier()(chat);
  }
  // Both checks look at one fresh read when a load is not what they expect (a post gone, lines
  // not just on top), made under the lock and past what the client has cached, so that a load
  // that met another machine's change half done, or an old view of the file, is not taken for
  // the room.
  std::optional<LineList> again;
  const auto read_again = [&chat, &again] {
    if (!again) {
      std::this_thread::sleep_for(PostCheck::kSecondLook);
      again = load_afresh(chat, FileKind::room);
    }
    return *again;
  };
  try {
    finding.lost = check_.look(chat, loaded, read_again);
  } catch (const std::exception&) {
    // The second read failed: the posts stay watched, and the next load looks again.
  }
  const bool same_file = chat == looked_at_;
  looked_at_ = chat;
  if (!same_file) return finding;  // the lines shown are of another room
  try {
    const auto count = [&log]() -> std::optional<std::int32_t> {
      if (log.empty()) return std::nullopt;
      try {
        return read_count(log);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    const LossFinding losses = look_for_losses(shown, loaded, read_again, count);
    finding.wiped = losses.wiped;
    finding.reset = losses.reset;
    if (!losses.reset) finding.gone = not_told(losses.gone, finding.lost);
  } catch (const std::exception&) {
    // The second read failed: the next load is compared with the same lines shown.
  }
  finding.fresh = std::move(again);
  return finding;
}

}  // namespace velodi::session
