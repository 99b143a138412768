#include "daemon/worker_pool.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace korvelin {

WorkerPool::WorkerPool(std::size_t max_workers, Handler handler, ThreadCreator create,
                       std::chrono::milliseconds idle_end)
    : max_workers_(max_workers == 0 ? 1 : max_workers),
      handler_(std::move(handler)),
      create_(create),
      idle_end_(idle_end) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return in_flight_ == 0; });
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [&] { return workers_ == 0; });
}

bool WorkerPool::WaitForRoom(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return room_.wait_for(lock, timeout, [&] { return in_flight_ < max_workers_; });
}

int WorkerPool::Submit(std::unique_ptr<ServiceDatagram> dg) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(dg));
  ++in_flight_;
  if (queue_.size() > idle_ && workers_ < max_workers_) {
    ++workers_;
    pthread_t thread;
    const int rc = create_(&thread, nullptr, Entry, this);
    if (rc != 0) {
      --workers_;
      if (workers_ == 0) {
        // Nobody would ever serve it: the datagram is still ours to drop.
        queue_.pop_back();
        --in_flight_;
        lock.unlock();
        std::printf("<Main thread> Cannot start a worker thread, request dropped: %s \n",
                    std::strerror(rc));
        return rc;
      }
      // The workers there are serve it once they are free.
    }
  }
  // Woken after the unlock, the worker finds the mutex free instead of
  // waking only to wait for it again.
  lock.unlock();
  work_.notify_one();
  return 0;
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void* WorkerPool::Entry(void* pool) {
  // Nothing joins a worker: the pool counts its workers instead.
  pthread_detach(pthread_self());
  static_cast<WorkerPool*>(pool)->Run();
  return nullptr;
}

void WorkerPool::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait_for(lock, idle_end_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) {
      if (stopping_ || workers_ > 1) break;
      continue;  // the last worker stays ready
    }
    std::unique_ptr<ServiceDatagram> dg = std::move(queue_.front());
    queue_.pop_front();
    const uint64_t turn = next_turn_++;
    lock.unlock();
    handler_(std::move(dg), turn);
    lock.lock();
    --in_flight_;
    room_.notify_all();
  }
  --workers_;
  ended_.notify_all();
}

}  // namespace korvelin
