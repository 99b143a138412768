// Start-up of the daemon, its main loop and the serving of one request.
//
// Threading: daemon_start, AllocateKeyTable, CheckRuntimeDirectory and
// ChkDaemonInstance run once in the single start-up thread; thread_start
// runs on the key worker of the Daemon (daemon/daemon.h), one request at a
// time, in the order the scheduler picks.
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/guess_throttle.h"
#include "key/viviro.h"

namespace korvelin {

// SysV IPC key of the instance semaphore.
inline constexpr int kInstanceKey = 0x401CA;

// Detaches from the terminal (two forks, new session, working directory "/",
// file-creation mask 0). Returns only in the final process, which must
// report to the waiting starting process how the start went
// (SendStartReport); the starting process ends with that status.
void daemon_start();

// Allocates every slot of p_viviro_table, cleared, under the key mutex; a
// slot that cannot be allocated is reported and stays null. The slots live
// for the process.
void AllocateKeyTable() EXCLUDES(brix_global_sem);

// Takes the instance semaphore under `key`, silently: 0 when this process
// now holds it (released by the kernel when the process ends), 1 when the
// semaphore set cannot be obtained or belongs to another user, 2 when it
// cannot be taken (another process holds it). Only tools look at it: the
// instance lock (daemon/instance_guard.h) keeps a second daemon out.
int ChkDaemonInstance(int key);

// True for the request kinds that are dispatched to a key; every other kind
// is answered at once, without waiting for the key mutex.
bool RequestNeedsKey(const ServiceDatagram& dg);

class Daemon;

// Worker body: dispatches `dg` under brix_global_sem (the key mutex,
// key/sync/key_mutex.h), writes the result into body bytes 0..3, and hands
// it to `daemon` (Daemon::Finish), which tells the scheduler what the
// request came to and sends the 1024-byte reply outside the mutex, without
// waiting. A null `dg` records the parent process as the watched process
// instead. Returns 0.
int thread_start(Daemon& daemon, std::unique_ptr<ServiceDatagram> dg) EXCLUDES(brix_global_sem);

// The key a request names and, when `op_code` is not null, its operation,
// read without the keys (for the access policy and the guess throttle):
// kind 16 from its scrambled fields, kind 17 once its envelope opens. False
// when it cannot be read.
bool ReadRequestTarget(const ServiceDatagram& dg, KeyTarget* target, uint8_t* op_code = nullptr);

// What a dispatch that returned `result` came to, for the guess throttle: a
// key that the request names ran it and failed, or it succeeded, or neither.
KeyOutcome OutcomeOf(int result, const DispatchReport& report);

// Blocks SIGHUP in the calling thread and so in every thread it starts
// later: Daemon::Serve reads it from a signalfd as a request to reload the access
// policy, and one sent during start-up waits for it. Call first thing in
// main.
void BlockReloadSignal();

}  // namespace korvelin
