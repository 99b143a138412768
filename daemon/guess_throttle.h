// Slows down password guessing: a user whose requests keep failing on one
// key waits longer and longer before the next request to that key runs.
//
// A failure counts only when a key that the request names was present and
// ran the operation without success (a wrong password shows so); a missing
// key or a request the checks refused does not count. After kFreeFailures
// such failures within kWindow, that user's next request to that key may
// run only after a delay that starts at kFirstDelay and doubles with every
// further failure up to kLongestDelay. A success that sent the key's
// password ends it (kSucceeded; the caller decides which successes those
// are: a check needs no password and proves nothing); so does a window
// without failures. Other users and other keys are never slowed.
//
// Threading: none; the owner serialises every call (the scheduler holds its
// mutex).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

namespace korvelin {

// The key a request names.
struct KeyTarget {
  uint32_t serial = 0;
  uint8_t model = 0;
  friend bool operator<(const KeyTarget& a, const KeyTarget& b) {
    return std::pair(a.serial, a.model) < std::pair(b.serial, b.model);
  }
  friend bool operator==(const KeyTarget& a, const KeyTarget& b) {
    return a.serial == b.serial && a.model == b.model;
  }
};

enum class KeyOutcome {
  kSucceeded,
  kFailedOnKey,  // a key that the request names ran it and failed
  kNotCounted,   // no such key, refused by the checks, not decoded
};

class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kLongestDelay{60};

  // True when `uid` has failures on record, so that a caller can skip
  // reading the key a request names for every other user.
  bool Watches(uid_t uid) const;

  // When `uid` may next run a request on `key`; a time not after `now` when
  // at once.
  Clock::time_point ReadyAt(uid_t uid, KeyTarget key, Clock::time_point now);

  // Records what one request of `uid` on `key` came to at `now`. True when
  // this failure starts the throttling of that user and key.
  bool Record(uid_t uid, KeyTarget key, KeyOutcome outcome, Clock::time_point now);

  // Pairs of user and key being throttled now.
  std::size_t ThrottledPairs(Clock::time_point now) const;

 private:
  struct Failures {
    // The latest failures, oldest first; only kFreeFailures are ever needed.
    std::deque<Clock::time_point> recent;
    Clock::time_point last;
    Clock::duration delay{};  // zero while not throttled
  };
  // Drops what a window without failures has ended.
  void Expire(Clock::time_point now);

  std::map<std::pair<uid_t, KeyTarget>, Failures> records_;
};

}  // namespace korvelin
