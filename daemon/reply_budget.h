// Keeps one user's unread replies from taking the daemon's send buffer from
// everyone else.
//
// Every reply waits in the daemon's one send buffer until its receiver reads
// it, and a receiver connected to the daemon's socket has no queue limit of
// its own. So each user (the uid the kernel passed with the request: more
// sockets or processes do not make more users) gets a budget of replies.
// While the daemon's unread bytes stay below a low mark, everyone has read
// nearly everything and every budget is full again. Above it, a user whose
// budget is spent is looked at through the kernel's socket list: when none
// of its sockets holds a reply of the daemon's, its budget is refilled;
// otherwise its further replies are dropped (and counted) until it reads.
// One user can so hold at most about the low mark plus one budget.
//
// Threading: every member may be called from any thread; the replying
// threads call Admit before and Sent after each reply.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/unix_sockets.h"
#include "key/sync/mutex.h"

namespace korvelin {

struct ServiceDatagram;

class ReplyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // The socket list; the daemon passes ListUnixSockets, tests their own.
  using Lister = int (*)(std::vector<UnixSocketInfo>* sockets);
  // The daemon's unread bytes; -1 when unknown.
  using Backlog = long (*)(int sock);

  // `sock` is the daemon's request socket.
  explicit ReplyBudget(int sock, Lister list = ListUnixSockets, Backlog backlog = SocketBacklog);

  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // Whether the reply to `dg` may be sent. False means drop it: its user
  // holds too many unread replies. `report` receives a line when a user
  // starts being refused.
  bool Admit(const ServiceDatagram& dg, std::string* report = nullptr) EXCLUDES(mutex_);

  // Replies dropped by Admit since start, and users refused now.
  uint64_t Dropped() const EXCLUDES(mutex_);
  std::size_t RefusedUsers() const EXCLUDES(mutex_);

  std::size_t budget() const { return budget_; }
  long low_mark() const { return low_mark_; }

  // SIOCOUTQ: the bytes of the daemon's replies not yet read.
  static long SocketBacklog(int sock);

 private:
  struct User {
    std::size_t left = 0;
    bool refused = false;
  };
  struct Destination {
    uid_t uid;
    Clock::time_point sent;
  };
  // Looks at the socket list, at most once per kSweepInterval; refills the
  // budget of every user that holds nothing and refuses the others.
  void Sweep(Clock::time_point now, std::string* report) REQUIRES(mutex_);
  void Remember(const ServiceDatagram& dg, Clock::time_point now) REQUIRES(mutex_);

  const int sock_;
  const Lister list_;
  const Backlog backlog_;
  // Fixed at construction, so that every thread reads them without the
  // mutex.
  const uint32_t inode_;
  const long low_mark_;
  const std::size_t budget_;

  mutable Mutex mutex_;
  // Whether users_ holds anyone: lets a reply below the low mark go without
  // the mutex.
  std::atomic<bool> counting_{false};
  // Replies since the backlog was last looked at.
  std::atomic<uint32_t> unchecked_{0};
  std::unordered_map<uid_t, User> users_ GUARDED_BY(mutex_);
  // Where unconnected receivers were answered while the backlog was high,
  // so that their queues can be told from others'.
  std::unordered_map<std::string, Destination> destinations_ GUARDED_BY(mutex_);
  Clock::time_point last_sweep_ GUARDED_BY(mutex_){};
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
};

}  // namespace korvelin
