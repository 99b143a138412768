// Start-up of the daemon and its worker threads.
//
// Threading: daemon_start, AllocateKeyTable and ChkDaemonInstance run once in
// the single start-up thread; StartWorker runs on the main thread;
// thread_start runs on detached worker threads, one per datagram.
#pragma once

#include <pthread.h>

#include <memory>

#include "key/viviro.h"

namespace korvelin {

// SysV IPC key of the instance semaphore.
inline constexpr int kInstanceKey = 0x401CA;

// Serialises all work on the keys: probe, key table and USB traffic.
extern pthread_mutex_t brix_global_sem;

// Detaches from the terminal (two forks, new session, working directory "/",
// file-creation mask 0). Returns only in the final process.
void daemon_start();

// Allocates every slot of p_viviro_table, cleared; a slot that cannot be
// allocated is reported and stays null. The slots live for the process.
void AllocateKeyTable();

// Takes the instance semaphore under `key`: 0 when this process now holds it
// (released by the kernel when the process ends), 1 when the semaphore set
// cannot be obtained, 2 when another process holds it.
int ChkDaemonInstance(int key);

// Worker body: dispatches `dg` under brix_global_sem, writes the result into
// body bytes 0..3 and sends the 1024-byte reply outside the mutex. Detaches
// the calling thread, so it must run on a thread of its own. A null `dg`
// records the parent process as the watched process instead. Returns 0.
int thread_start(std::unique_ptr<ServiceDatagram> dg);

// pthread entry: takes ownership of a ServiceDatagram* and runs thread_start.
void* thread_entry(void* datagram);

// Makes a thread as pthread_create does: 0, or an error number.
using ThreadCreator = int (*)(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*entry)(void*), void* argument);

// Main thread: hands `dg` to a new worker thread (entry thread_entry, default
// attributes) made by `create`; the daemon passes pthread_create. 0 once the
// worker owns the datagram. Otherwise the creator's error number: the request
// is reported on standard output, left unanswered, and its datagram freed.
int StartWorker(std::unique_ptr<ServiceDatagram> dg, ThreadCreator create);

}  // namespace korvelin
