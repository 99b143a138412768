/*
 * Keeps, per user and key, the recent failure times and the current delay in one ordered map.
 * ReadyAt and Record expire old records before they look, Record starts or doubles the delay, and
 * Watches and ThrottledPairs only read the map.
 */
#include "daemon/guess_throttle.h"

#include <algorithm>

namespace korvelin {

bool GuessThrottle::Watches(uid_t uid) const {
  // The map orders by uid first, and a default KeyTarget sorts lowest, so lower_bound lands on the
  // uid's first record if it has one.
  const auto it = records_.lower_bound({uid, KeyTarget{}});
  return it != records_.end() && it->first.first == uid;
}

GuessThrottle::Clock::time_point GuessThrottle::ReadyAt(uid_t uid, KeyTarget key,
                                                        Clock::time_point now) {
  Expire(now);
  const auto it = records_.find({uid, key});
  if (it == records_.end() || it->second.delay == Clock::duration{}) return now;
  return it->second.last + it->second.delay;
}

bool GuessThrottle::Record(uid_t uid, KeyTarget key, KeyOutcome outcome, Clock::time_point now) {
  Expire(now);
  if (outcome == KeyOutcome::kNotCounted) return false;
  if (outcome == KeyOutcome::kSucceeded) {
    records_.erase({uid, key});
    return false;
  }
  Failures& failures = records_[{uid, key}];
  failures.last = now;
  if (failures.delay != Clock::duration{}) {
    // With a first delay of 1s, this gives 2s, 4s, 8s, 16s, 32s, then 64s capped to 60s.
    failures.delay = std::min<Clock::duration>(failures.delay * 2, kLongestDelay);
    return false;
  }
  failures.recent.push_back(now);
  while (now - failures.recent.front() >= kWindow) failures.recent.pop_front();
  if (failures.recent.size() > static_cast<std::size_t>(kFreeFailures)) failures.recent.pop_front();
  if (failures.recent.size() < static_cast<std::size_t>(kFreeFailures)) return false;
  failures.delay = kFirstDelay;
  return true;
}

std::size_t GuessThrottle::ThrottledPairs(Clock::time_point now) const {
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const auto& r) {
        return r.second.delay != Clock::duration{} && r.second.last + r.second.delay > now;
      }));
}

void GuessThrottle::Expire(Clock::time_point now) {
  // A record ends after a whole window without failures that follows the
  // end of its delay; a guesser who waits out each delay stays throttled.
  std::erase_if(records_, [&](const auto& r) {
    const Failures& f = r.second;
    // Example: with a 4s delay and the last failure at t, the record goes at t+64s.
    return now - f.last >= kWindow + f.delay;
  });
}

}  // namespace korvelin
