// The watch over a share that has stopped answering.
//
// A call on a room file that the share does not answer blocks the room worker in the kernel for
// as long as the share stays silent (a hard-mounted share forever); the window never waits for
// it, but without a word the user cannot tell a slow share from a dead one. So while the worker
// runs a job and no call on a room file has come back (share_answer.h) for stall_times().shown,
// the window's notice says that the share is not answering and for how long; the notice goes as
// soon as a call comes back or the job ends.
//
// A send under way is abandoned once the share has not answered for stall_times().fails: its
// ticket is taken back before the send writes anything, and the window fails it as a send whose
// chat file cannot be opened (the text stays typed). A send whose write has begun cannot be
// taken back: what the share has of it may still land, and a send told failed would be sent
// again; the notice then says the line will be written when the share answers.
//
// The watch looks at the worker every moment only once a job (or a refresh's look) has run for
// as long as the first of those times: the worker's overdue descriptor says when
// (RoomWorker::overdue_fd), so that a window idle in its room is not woken for the watch.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "send_ticket.h"

namespace velodi::session {
class RoomWorker;
}

namespace velodi::ui {

class RoomNotice;
using session::RoomWorker;
using session::SendTicket;

// How long a quiet share is waited for before the notice, and before a send is abandoned. A
// test shortens them.
struct StallTimes {
  std::chrono::milliseconds shown{2000};
  std::chrono::milliseconds fails{15000};
};
StallTimes& stall_times();

class StallWatch : public QObject {
 public:
  // Watches worker's jobs and shows the notice in notice; abandon_send is called on the
  // window's thread when the send watched has been abandoned.
  StallWatch(RoomWorker* worker, RoomNotice* notice, std::function<void()> abandon_send, QObject* parent);

  // A send was handed to the worker with ticket, or it ended (its outcome came back).
  void send_started(std::shared_ptr<SendTicket> ticket);
  void send_ended();

 private:
  void look();
  // The worker's job has run long: looked at every moment until no job runs.
  void overdue();

  RoomWorker* worker_;
  RoomNotice* notice_;
  std::function<void()> abandon_send_;
  QTimer timer_;  // runs only while the worker has a job that is overdue
  QSocketNotifier* overdue_ = nullptr;
  std::shared_ptr<SendTicket> send_;  // the send under way, until it is abandoned or ends
  std::chrono::steady_clock::time_point send_since_;
  bool told_ = false;         // the notice of a quiet share is shown
  bool writing_told_ = false;  // it says a send's write is under way
};

}  // namespace velodi::ui
