// LineLimiter: at most one line per interval for a fault that every request
// meets again (a refused key file, a full queue), so that the output says
// it without being flooded by it.
//
// Threading: Take may be called from any thread; of the threads that ask at
// once, one gets the turn. No mutex: a thread that holds the key mutex may
// ask.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>

namespace korvelin {

class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineLimiter(Clock::duration interval) : interval_(interval.count()) {}
  LineLimiter(const LineLimiter&) = delete;
  LineLimiter& operator=(const LineLimiter&) = delete;

  // Whether a line may be written at `now`: the first time, and once the
  // interval has passed since the last turn taken. True takes the turn.
  bool Take(Clock::time_point now) {
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep last = last_.load();
    if (last != kNever && at - last < interval_) return false;
    return last_.compare_exchange_strong(last, at);  // false: another thread took it
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  const Clock::rep interval_;
  std::atomic<Clock::rep> last_{kNever};
};

}  // namespace korvelin
