/*
 * Serves turns strictly in number order: Wait sleeps on slot turn % slots_ until serving_ equals
 * turn, and End advances serving_ and wakes that slot.
 */
#include "daemon/arrival_order.h"

namespace korvelin {

ArrivalOrder::ArrivalOrder(std::size_t max_waiters)
    : slots_(max_waiters == 0 ? 1 : max_waiters),
      wake_(std::make_unique<std::condition_variable[]>(slots_)) {}

void ArrivalOrder::Wait(uint64_t turn) {
  std::unique_lock lock(mutex_);
  wake_[turn % slots_].wait(lock, [&] { return serving_ == turn; });
}

void ArrivalOrder::End() {
  std::lock_guard lock(mutex_);
  ++serving_;
  wake_[serving_ % slots_].notify_all();
}

}  // namespace korvelin
