/*
 * Holds waiting requests in one deque per uid in queues_, with turns_ giving the round-robin order
 * of users who have something waiting. Submit appends and, past the bound, drops one request; Next
 * loops under the mutex over TakeReady, which asks ReadyAt for each user's first request in turn
 * order. When that request's key is not yet known, ReadyAt copies the datagram out; Next lets go
 * of the mutex to run read_target_, then locks again and StoreTarget matches the result by request
 * number. Submit and Finished signal changed_ to wake Next, and Stop clears everything and wakes
 * every waiter.
 */
#include "daemon/scheduler.h"

#include <algorithm>
#include <utility>

namespace korvelin {

Scheduler::Scheduler(std::size_t max_waiting, TargetReader read_target)
    : max_waiting_(std::max<std::size_t>(max_waiting, 1)), read_target_(read_target) {}

int Scheduler::Submit(std::unique_ptr<ServiceDatagram> dg, std::string* report) {
  const uid_t uid = dg->sender_cred.uid;
  MutexLock lock(&mutex_);
  // After Stop, a request is refused as if dropped, and `dg` is released on return.
  if (stopped_) return 1;
  auto [it, added] = queues_.try_emplace(uid);
  // A new user joins at the back of the turn order; its list iterator is kept so it can be erased
  // without a search.
  if (added) it->second.turn = turns_.insert(turns_.end(), uid);
  Waiting waiting;
  waiting.dg = std::move(dg);
  // Numbers start at 1 and rise, so each is unique; StoreTarget uses them to spot a request that
  // left the front while the mutex was free.
  waiting.number = ++submitted_;
  it->second.requests.push_back(std::move(waiting));
  ++waiting_;
  int dropped = 0;
  // The bound is passed by exactly one, so one drop restores it. Example: with a bound of 3, A
  // holding 2 and B 1, B submits; both now hold 2, and the tie drops B's newest, the one just
  // added.
  if (waiting_ > max_waiting_) {
    DropNewestOfBusiest(uid);
    dropped = 1;
    // Reports are rate-limited; dropped_unreported_ counts the drops since the last report and
    // goes into the next one.
    if (drop_reports_.Take(Clock::now())) {
      if (report != nullptr) {
        *report = "Too many requests waiting for the keys: " + std::to_string(dropped_unreported_) +
                  " dropped, the latest of user " + std::to_string(uid) + "'s or a busier user's";
      }
      dropped_unreported_ = 0;
    }
  }
  changed_.Signal();
  return dropped;
}

void Scheduler::DropNewestOfBusiest(uid_t arriving) {
  // Ties go against the arriving user, so that a flood never pushes out
  // someone else's request of the same length of queue.
  auto busiest = queues_.find(arriving);
  // The arriving user's queue, which holds at least the request just added, is the starting pick;
  // only a strictly longer queue replaces it.
  for (auto it = queues_.begin(); it != queues_.end(); ++it) {
    if (it->second.requests.size() > busiest->second.requests.size()) busiest = it;
  }
  busiest->second.requests.pop_back();
  --waiting_;
  ++dropped_;
  ++dropped_unreported_;
  // An emptied queue leaves both maps, keeping turns_ and queues_ in step.
  if (busiest->second.requests.empty()) {
    turns_.erase(busiest->second.turn);
    queues_.erase(busiest);
  }
}

Scheduler::Clock::time_point Scheduler::ReadyAt(uid_t uid, UserQueue* queue, Clock::time_point now,
                                                TargetRead* read) {
  // Most users have no failures on record: their requests are never read
  // here.
  if (!throttle_.Watches(uid)) return now;
  Waiting& first = queue->requests.front();
  // The key is unknown, so the datagram is copied out to be read without the mutex; the max()
  // return keeps this user from running meanwhile.
  if (!first.target_read) {
    read->due = true;
    read->uid = uid;
    read->number = first.number;
    read->dg.value = *first.dg;
    return Clock::time_point::max();
  }
  // A request whose key cannot be read is never held by the throttle.
  if (!first.has_target) return now;
  const Clock::time_point ready = throttle_.ReadyAt(uid, first.target, now);
  // counted_throttled keeps repeated scans from counting the same request more than once.
  if (ready > now && !first.counted_throttled) {
    first.counted_throttled = true;
    ++throttled_;
  }
  return ready;
}

std::unique_ptr<ServiceDatagram> Scheduler::TakeReady(TargetRead* read,
                                                      Clock::time_point* earliest) {
  const Clock::time_point now = Clock::now();
  for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
    const uid_t uid = *turn;
    UserQueue& queue = queues_.at(uid);
    const Clock::time_point ready = ReadyAt(uid, &queue, now, read);
    // The scan stops at the first due read, so users later in the order wait until it is stored.
    if (read->due) return nullptr;
    if (ready > now) {
      *earliest = std::min(*earliest, ready);
      continue;
    }
    std::unique_ptr<ServiceDatagram> dg = std::move(queue.requests.front().dg);
    queue.requests.pop_front();
    --waiting_;
    // The user goes to the back of the line, or out of it.
    if (queue.requests.empty()) {
      turns_.erase(turn);
      queues_.erase(uid);
    } else {
      // splice moves the node without invalidating it, so the iterator kept in UserQueue::turn
      // stays valid.
      turns_.splice(turns_.end(), turns_, turn);
    }
    return dg;
  }
  return nullptr;
}

void Scheduler::StoreTarget(const TargetRead& read) {
  const auto it = queues_.find(read.uid);
  if (it == queues_.end() || it->second.requests.empty()) return;
  Waiting& first = it->second.requests.front();
  // A different number means the request read was taken or dropped meanwhile; the result is
  // discarded, and the next scan reads the new front.
  if (first.number != read.number) return;
  first.target_read = true;
  first.has_target = read.has_target;
  first.target = read.target;
}

std::unique_ptr<ServiceDatagram> Scheduler::Next() {
  for (;;) {
    TargetRead read;
    {
      MutexLock lock(&mutex_);
      for (;;) {
        if (stopped_) return nullptr;
        Clock::time_point earliest = Clock::time_point::max();
        std::unique_ptr<ServiceDatagram> dg = TakeReady(&read, &earliest);
        if (dg != nullptr) return dg;
        // Leaving the locked scope lets read_target_ run without the mutex.
        if (read.due) break;
        // With no throttled user to wait for, Next sleeps until signalled; otherwise it also wakes
        // at the earliest release time.
        if (earliest == Clock::time_point::max()) {
          changed_.Wait();
        } else {
          changed_.WaitUntil(earliest);
        }
      }
    }
    // Submit, Finished and the status document's Counts go on meanwhile.
    read.has_target = read_target_(read.dg.value, &read.target);
    MutexLock lock(&mutex_);
    StoreTarget(read);
  }
}

std::string Scheduler::Finished(uid_t uid, KeyTarget key, KeyOutcome outcome) {
  MutexLock lock(&mutex_);
  // Next is woken to scan again, since the recorded outcome may change when a user is ready.
  changed_.Signal();
  if (!throttle_.Record(uid, key, outcome, Clock::now())) return "";
  return "Requests of user " + std::to_string(uid) + " to key " + std::to_string(key.serial) +
         " (model " + std::to_string(key.model) +
         ") now wait between tries: the key refused them too often";
}

void Scheduler::Stop() {
  MutexLock lock(&mutex_);
  stopped_ = true;
  queues_.clear();
  turns_.clear();
  waiting_ = 0;
  // Every thread blocked in Next wakes, sees stopped_ and returns null.
  changed_.SignalAll();
}

SchedulerCounts Scheduler::Counts() const {
  MutexLock lock(&mutex_);
  return SchedulerCounts{waiting_, dropped_, throttled_, queues_.size()};
}

}  // namespace korvelin
