// What the main window shows of what the room session's look at its room found (room_look.h),
// in its notice over the bottom edge of the transcript:
//  - a share that cannot keep copies on other machines out, named once per room and run;
//  - this copy's posts found gone: named, and the text of one put back in the input line when
//    that is empty, so that Enter sends it again. Nothing is written on the user's behalf;
//  - other lines of the last load found gone, in the same notice, which counts them all;
//  - a reset of the room while this copy was counted in it, and that it joined again.
// On the window's thread only.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "room_look.h"

class QLineEdit;
class QWidget;

namespace velodi::ui {

class RoomNotice;
using session::RoomFinding;

class RoomWatch {
 public:
  // The notice goes over the bottom edge of transcript; lines found gone go back into input.
  RoomWatch(QWidget* transcript, QLineEdit* input);

  // Shows what a look found.
  void show(const RoomFinding& finding);

  RoomNotice* notice() const { return notice_; }

 private:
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
