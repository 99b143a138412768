// Hands a resource to its waiters in the order of their turns. A plain mutex
// promises no order, so under load a request could wait for many later ones;
// with turns, the slowest request waits for at most the requests that
// arrived before it.
//
// Turns are numbered 0, 1, 2, ... by the caller (the worker pool numbers the
// datagrams in the order it hands them out); each turn must be waited for
// and ended exactly once, or every later turn waits for ever.
//
// Threading: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korvelin {

class ArrivalOrder {
 public:
  // At most `max_waiters` turns may be outstanding (taken but not ended) at
  // once; each has a wake-up of its own, so that ending a turn wakes only the
  // next one.
  explicit ArrivalOrder(std::size_t max_waiters);

  // Blocks until every turn before `turn` has ended.
  void Wait(uint64_t turn);

  // Ends the current turn; the caller is the one whose Wait returned.
  void End();

 private:
  std::mutex mutex_;
  std::size_t slots_;
  std::unique_ptr<std::condition_variable[]> wake_;
  uint64_t serving_ = 0;
};

}  // namespace korvelin
