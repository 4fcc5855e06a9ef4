/*
 * One atomic tick count, shared by all threads, carries the time from note_answer to last_answer.
 */
#include "share_answer.h"

#include <atomic>

namespace velodi {

namespace {
std::atomic<std::chrono::steady_clock::rep> answered{0};
}  // namespace

void note_answer() noexcept {
  // Relaxed order is enough because no other data is published through this value.
  answered.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point last_answer() noexcept {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(answered.load(std::memory_order_relaxed)));
}

}  // namespace velodi
