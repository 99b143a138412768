// The daemon's worker threads: a bounded pool of long-lived threads that
// serve request datagrams in the order they were handed over.
//
// Threads are made when a datagram finds no idle worker, up to the bound; a
// worker that has had nothing to do for a while ends, except the last one,
// which stays ready for the next request. The main thread asks for room
// before it receives a datagram, so at the bound it stops receiving and
// further requests wait in the socket's own queue: threads and memory stay
// bounded under any load, and the pool itself never drops a datagram.
//
// Threading: WaitForRoom and Submit are called by one thread (the main
// thread); the handler runs on the workers, several at a time.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "key/viviro.h"

namespace korvelin {

// Makes a thread as pthread_create does: 0, or an error number.
using ThreadCreator = int (*)(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*entry)(void*), void* argument);

class WorkerPool {
 public:
  // Serves one datagram, which it then owns. `turn` numbers the datagrams
  // 0, 1, 2, ... in the order the workers took them, which is the order of
  // Submit.
  using Handler = std::function<void(std::unique_ptr<ServiceDatagram> dg, uint64_t turn)>;

  // `create` makes the threads (the daemon passes pthread_create; tests pass
  // one that fails); an idle worker ends after `idle_end`.
  WorkerPool(std::size_t max_workers, Handler handler, ThreadCreator create = pthread_create,
             std::chrono::milliseconds idle_end = std::chrono::seconds(2));

  // Waits until every datagram handed over has been served, then ends every
  // worker. The daemon never destroys its pool; this is for tests.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // True once fewer than max_workers datagrams are being served or waiting,
  // false when `timeout` passed first.
  bool WaitForRoom(std::chrono::milliseconds timeout);

  // Hands `dg` to a worker, making one if none is idle and the bound allows.
  // 0 once a worker will serve it. When no worker exists and none can be made,
  // the request is reported on standard output, dropped unanswered, and the
  // creator's error number returned.
  int Submit(std::unique_ptr<ServiceDatagram> dg);

  // Worker threads now living.
  std::size_t Workers() const;

 private:
  static void* Entry(void* pool);
  void Run();

  const std::size_t max_workers_;
  const Handler handler_;
  const ThreadCreator create_;
  const std::chrono::milliseconds idle_end_;

  mutable std::mutex mutex_;
  std::condition_variable work_;   // a datagram waits, or the pool stops
  std::condition_variable room_;   // a datagram has been served
  std::condition_variable ended_;  // a worker ended
  std::deque<std::unique_ptr<ServiceDatagram>> queue_;
  std::size_t in_flight_ = 0;  // queued or being served
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  uint64_t next_turn_ = 0;
  bool stopping_ = false;
};

}  // namespace korvelin
