// A send's claim to write, shared by the session that gave the send to the worker, the send's
// job there and the watch that may give the send up while a share stays silent: whichever
// comes first, the write's beginning or the giving up, holds.
#pragma once

#include <atomic>

namespace velodi::session {

class SendTicket {
 public:
  // On the worker, right before the send writes: whether it may (false once abandoned; from
  // then on abandon() cannot take it back).
  bool begin_write() {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, kWriting) || expected == kWriting;
  }
  // On the session's thread: takes the send back unless its write has begun; answers whether it
  // did.
  bool abandon() {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, kAbandoned) || expected == kAbandoned;
  }
  bool abandoned() const { return state_.load() == kAbandoned; }

 private:
  static constexpr int kWaiting = 0;
  static constexpr int kWriting = 1;
  static constexpr int kAbandoned = 2;
  std::atomic<int> state_{kWaiting};
};

}  // namespace velodi::session
