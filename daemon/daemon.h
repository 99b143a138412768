// The serving daemon as one object: what it owns while it serves and the
// path of a request through it.
//
// main makes one after the start-up checks and hands it the request sockets;
// Serve then runs the main loop. The object owns the key scheduler (with the
// guess throttle), the reply budget of the datagram socket, the stream
// server, the per-user line limits, the reload signal and the key worker;
// each part gets what it needs from it by reference, and nothing of it lives
// at file scope. A test may make two, each on sockets of its own.
//
// A request's path: the main loop (datagrams whose reply can reach their
// sender) or the stream thread hands it to Take; a kind that needs no key is
// answered at once, any other is judged by the access policy and queued;
// the key worker takes it from the queue and runs it through thread_start,
// which ends in Finish: the throttle, the status records, the reply, the
// request log.
//
// Threading: Take runs on the main thread and the stream thread, Finish on
// the key worker; the parts they share guard themselves. Serve runs on the
// thread that made the object and returns only when a receive fails.
// Destroying the object stops the key worker (after the request it runs) and
// the stream thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/reply_budget.h"
#include "daemon/reply_route.h"
#include "daemon/scheduler.h"
#include "daemon/service_status.h"
#include "daemon/stream_server.h"
#include "daemon/user_lines.h"
#include "key/request/request.h"
#include "key/sync/mutex.h"
#include "key/viviro.h"

namespace korvelin {

class Daemon {
 public:
  // Serves the datagram socket `datagram_fd` (bound, with credentials
  // passed); at most `max_waiting` requests wait for the keys.
  Daemon(int datagram_fd, std::size_t max_waiting);
  ~Daemon();

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The main loop: starts the key worker and the stream thread (on the
  // listening `stream_fd`, -1 for none), then receives datagrams until
  // waiting fails or a liveness check says the daemon must end (both end the
  // process), or a receive fails (returns -1). With `sockets_passed` the
  // service manager owns the sockets' files: the daemon neither watches nor
  // removes them.
  int Serve(int stream_fd, bool sockets_passed);

  // Where every received request goes (its reply route settled): answered
  // at once when it needs no key, else judged and queued for the keys.
  void Take(std::unique_ptr<ServiceDatagram> dg);

  // Answers a request that needs no key (result -1) at once.
  void AnswerWithoutKey(std::unique_ptr<ServiceDatagram> dg);

  // After the dispatch of `dg`, a request of `kind` (its result already in
  // body bytes 0..3, where the kind was): tells the throttle, records it,
  // sends the reply, logs it.
  void Finish(std::unique_ptr<ServiceDatagram> dg, int32_t kind, int result,
              const DispatchReport& report);

  // The status socket's queue counters; any thread.
  QueueCounts Counts() const;

 private:
  void SubmitForKeys(std::unique_ptr<ServiceDatagram> dg);
  bool RefusedByPolicy(std::unique_ptr<ServiceDatagram>* dg);
  bool ReplyCanReachSender(const ReplyRoutes& routes, ServiceDatagram* dg);
  void SendReply(const ServiceDatagram& dg);
  void SayFor(UserLines& lines, uid_t uid, std::string line);
  void FlushClientLines();
  void ReloadWhenAsked() EXCLUDES(reload_mutex_);
  void RunKeys();
  void ReleaseSockets();
  [[noreturn]] void EndNow();

  const int datagram_fd_;
  Scheduler scheduler_;
  ReplyBudget budget_;
  // Lines that a client's requests cause, bounded per user: replies that
  // failed, requests not run for want of a reply address, and the rest
  // (throttling, refused replies, drops).
  UserLines send_error_lines_;
  UserLines undeliverable_lines_;
  UserLines client_lines_;
  // Requests not run because their reply could not reach the sender.
  std::atomic<uint64_t> undeliverable_{0};
  // SIGHUP, read from a signalfd by the main loop and the stream thread.
  std::atomic<int> reload_signal_fd_{-1};
  Mutex reload_mutex_;
  // Whether the daemon made its request sockets (and so removes them at
  // the end); sockets the service manager passed are its own.
  std::atomic<bool> sockets_made_{true};
  // Started by Serve; joined when the object goes.
  pthread_t key_worker_{};
  bool key_worker_started_ = false;
  // Last, so that it goes first: its thread calls Take, which uses the
  // members above.
  StreamServer stream_;
};

}  // namespace korvelin
