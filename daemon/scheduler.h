// The requests that wait for the keys, and which one runs next.
//
// The keys serve one request at a time. Waiting requests are kept per user
// (the sender's uid, as the kernel passed it with the datagram) and taken
// round-robin between users, in arrival order within one user: an honest
// user waits for at most one request of each other busy user, however many
// anyone has queued. What waits is bounded; past the bound the newest
// request of the user with the most waiting is dropped unanswered.
//
// A user whose first waiting request names a key on which the guess
// throttle holds that user is passed over until its time comes; it holds
// neither the key nor a thread meanwhile.
//
// Threading: every member may be called from any thread. Submit never waits
// for the keys; Next blocks until a request may run. The TargetReader runs
// without the scheduler's mutex held, so a slow read (an enciphered request
// is opened with the key file) holds up neither Submit nor Counts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "daemon/guess_throttle.h"
#include "key/line_limiter.h"
#include "key/request/request.h"
#include "key/sync/mutex.h"
#include "key/wiped.h"

namespace korvelin {

struct SchedulerCounts {
  uint64_t waiting = 0;    // requests waiting now
  uint64_t dropped = 0;    // dropped at the bound since start
  uint64_t throttled = 0;  // requests that had to wait for the guess throttle
  uint64_t users = 0;      // users with requests waiting now
};

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the key a request names; false when it cannot be read (such a
  // request is never held by the throttle).
  using TargetReader = bool (*)(const ServiceDatagram& dg, KeyTarget* target);

  // At most `max_waiting` requests wait at once (at least 1).
  Scheduler(std::size_t max_waiting, TargetReader read_target);

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Queues a request of the user in dg->sender_cred.uid. Returns the number
  // of requests dropped to make room (0 or 1; possibly `dg` itself). When a
  // drop is due to be reported (at most once a minute), `report` receives
  // the line, else it is left alone.
  int Submit(std::unique_ptr<ServiceDatagram> dg, std::string* report = nullptr) EXCLUDES(mutex_);

  // Blocks until a request may run and hands it over; null once Stop was
  // called.
  std::unique_ptr<ServiceDatagram> Next() EXCLUDES(mutex_);

  // What one request of `uid` came to, for the guess throttle. Returns the
  // line to report when throttling of that user and key starts, else "".
  std::string Finished(uid_t uid, KeyTarget key, KeyOutcome outcome) EXCLUDES(mutex_);

  // Ends Next's waiting for good; waiting requests are dropped.
  void Stop() EXCLUDES(mutex_);

  SchedulerCounts Counts() const EXCLUDES(mutex_);

 private:
  struct Waiting {
    std::unique_ptr<ServiceDatagram> dg;
    uint64_t number = 0;  // tells the request apart once the mutex was let go
    bool target_read = false;
    bool has_target = false;
    KeyTarget target;
    bool counted_throttled = false;
  };
  struct UserQueue {
    std::deque<Waiting> requests;
    std::list<uid_t>::iterator turn;  // the user's place in turns_
  };

  // A request whose key has to be read before the throttle can judge it: a
  // copy, read without the mutex held (an enciphered request is opened with
  // the key file, which is slow and may wait on the disk).
  struct TargetRead {
    bool due = false;
    uid_t uid = 0;
    uint64_t number = 0;
    Wiped<ServiceDatagram> dg;  // a plain request carries its password
    bool has_target = false;
    KeyTarget target;
  };

  // The time the user's first request may run; `now` or earlier when at
  // once. When its key is still to be read, fills `read` instead and
  // returns Clock::time_point::max().
  Clock::time_point ReadyAt(uid_t uid, UserQueue* queue, Clock::time_point now, TargetRead* read)
      REQUIRES(mutex_);
  // The first request that may run now; else null, with `read` filled when a
  // key is to be read first, or `earliest` lowered to when one may run.
  std::unique_ptr<ServiceDatagram> TakeReady(TargetRead* read, Clock::time_point* earliest)
      REQUIRES(mutex_);
  // Records what a read outside the mutex found, unless the request left
  // the front of its user's queue meanwhile.
  void StoreTarget(const TargetRead& read) REQUIRES(mutex_);
  void DropNewestOfBusiest(uid_t arriving) REQUIRES(mutex_);

  const std::size_t max_waiting_;
  const TargetReader read_target_;

  mutable Mutex mutex_;
  CondVar changed_{&mutex_};
  std::unordered_map<uid_t, UserQueue> queues_ GUARDED_BY(mutex_);
  // Users with requests waiting, in the order they get their next turn.
  std::list<uid_t> turns_ GUARDED_BY(mutex_);
  GuessThrottle throttle_ GUARDED_BY(mutex_);
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  uint64_t dropped_unreported_ GUARDED_BY(mutex_) = 0;
  LineLimiter drop_reports_{std::chrono::minutes(1)};
  uint64_t submitted_ GUARDED_BY(mutex_) = 0;
  uint64_t throttled_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace korvelin
