// A process-wide pthread mutex that clang's thread-safety analysis can
// follow: default attributes (not recursive), initialised statically, so it
// is usable before any constructor runs, and never destroyed, so a worker
// may still hold it while the process exits. Define one with `constinit` at
// namespace scope.
//
// Threading: as pthread_mutex_t. Locking it twice on one thread deadlocks;
// the analysis reports that where it can see it.
#pragma once

#include <pthread.h>

#include "key/sync/thread_annotations.h"

namespace korvelin {

class CAPABILITY("mutex") StaticMutex {
 public:
  constexpr StaticMutex() = default;
  StaticMutex(const StaticMutex&) = delete;
  StaticMutex& operator=(const StaticMutex&) = delete;

  // With default attributes neither call fails on a mutex that is used as
  // its annotations say.
  void Lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a StaticMutex for its scope.
class SCOPED_CAPABILITY StaticMutexLock {
 public:
  explicit StaticMutexLock(StaticMutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~StaticMutexLock() RELEASE() { mutex_->Unlock(); }
  StaticMutexLock(const StaticMutexLock&) = delete;
  StaticMutexLock& operator=(const StaticMutexLock&) = delete;

 private:
  StaticMutex* const mutex_;
};

}  // namespace korvelin
