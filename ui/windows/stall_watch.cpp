#include "stall_watch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "room_notice.h"
#include "room_worker.h"
#include "share_answer.h"

namespace velodi::ui {

namespace {

using Clock = std::chrono::steady_clock;

// How often the worker is looked at: well within the shortest time told.
constexpr std::chrono::milliseconds kLookEvery{250};

const QString kStallKey = QStringLiteral("stall");

}  // namespace

StallTimes& stall_times() {
  static StallTimes times;
  return times;
}

StallWatch::StallWatch(RoomWorker* worker, RoomNotice* notice, std::function<void()> abandon_send, QObject* parent)
    : QObject(parent), worker_(worker), notice_(notice), abandon_send_(std::move(abandon_send)) {
  timer_.setInterval(kLookEvery);
  connect(&timer_, &QTimer::timeout, this, [this] { look(); });
  // Nothing is looked at before a job has run for the shorter of the two times.
  worker_->set_overdue_after(std::min(stall_times().shown, stall_times().fails));
  if (worker_->overdue_fd() >= 0) {
    overdue_ = new QSocketNotifier(worker_->overdue_fd(), QSocketNotifier::Read, this);
    connect(overdue_, &QSocketNotifier::activated, this, [this] { overdue(); });
  } else {
    timer_.start();  // no descriptor to wait on: looked at every moment, as before
  }
}

void StallWatch::overdue() {
  std::uint64_t expirations = 0;
  while (::read(worker_->overdue_fd(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  timer_.start();
  look();
}

void StallWatch::send_started(std::shared_ptr<SendTicket> ticket) {
  send_ = std::move(ticket);
  send_since_ = Clock::now();
}

void StallWatch::send_ended() { send_.reset(); }

void StallWatch::look() {
  const auto since = worker_->running_since();
  const Clock::time_point now = Clock::now();
  // Quiet: how long no call on a room file has come back during the job running now.
  const auto quiet = since ? now - std::max(*since, last_answer()) : Clock::duration::zero();
  if (quiet < stall_times().shown) {
    if (told_) notice_->withdraw(kStallKey);
    told_ = false;
    writing_told_ = false;
    // No job runs: nothing to look at until the worker says one is overdue again.
    if (!since && overdue_ != nullptr) timer_.stop();
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
  QString text = QStringLiteral("共有フォルダが %1 秒応答していません。応答が戻るまで、送信と更新は待ちます。").arg(seconds);
  bool abandoned = false;
  if (send_ && now - std::max(send_since_, last_answer()) >= stall_times().fails) {
    abandoned = send_->abandon();
    if (abandoned) send_.reset();
    writing_told_ = !abandoned;
  }
  if (writing_told_) text += QStringLiteral("送信中の行は書き込みが始まっているため取り消せません。応答が戻れば書き込まれます。");
  notice_->show_notice(kStallKey, text);
  told_ = true;
  // Last: the window tells the failure in a box, which runs the event loop (and this watch).
  if (abandoned) abandon_send_();
}

}  // namespace velodi::ui
