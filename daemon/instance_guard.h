// What keeps a second daemon from starting: a lock on a file in the checked
// runtime directory, which only root and the daemon's own user can create or
// open, held from start-up until the process ends (the kernel lets go of it
// whenever the process ends, also by SIGKILL). The instance semaphore set is
// machine-wide and anyone may create it first, so it no longer decides; it
// is still taken when the daemon can, for the tools that look at it
// (ChkDaemonInstance), and the helpers here name its owner when not.
//
// Threading: start-up only, one thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "key/protocol/wire_format.h"

namespace korvelin {

inline constexpr char kInstanceLockPath[] = "/var/run/korvelin/ziravudoz.lock";
static_assert(sizeof kInstanceLockPath > sizeof kRuntimeDir);

// TakeInstanceLock's result when another process holds the lock.
inline constexpr int kInstanceLockHeld = -2;

// Opens (creating it with mode 0600, without following a symbolic link)
// and locks `path`. The descriptor, which the caller keeps open for the
// process's life; kInstanceLockHeld when another daemon holds the lock; -1
// with what is wrong in `problem` otherwise.
int TakeInstanceLock(const char* path, std::string* problem);

// The owner of the semaphore set under `key`, from /proc/sysvipc/sem, which
// every user may read (IPC_STAT needs read permission on the set). 0, or -1
// when there is no such set or the table cannot be read.
int SemaphoreSetOwner(int key, uid_t* owner);

// "user UID (NAME)", or "user UID" when the user has no name.
std::string DescribeUser(uid_t uid);

}  // namespace korvelin
