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

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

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
//
// A lock file that this process may not open, in a directory that it owns,
// was left by another user's daemon (root's, started by hand, before the
// directory was handed to the service user): when /proc/locks shows that
// nobody holds it, it is replaced by a new one; when somebody does, that
// is another daemon. In a directory of another user it stays refused.
// (/proc/locks leaves out holders in another PID namespace, which would
// need a /proc of their own and this runtime directory shared with them.)
int TakeInstanceLock(const char* path, std::string* problem);

// Whether `locks`, the text of /proc/locks, names a lock held on (or waited
// for) the file `ino` of the device `dev`. That table lists every lock of
// the machine by device and inode, and every user may read it, so a file
// need not be opened to learn whether it is locked.
bool LocksListFile(std::string_view locks, dev_t dev, ino_t ino);

// What TakeInstanceLock does about a lock file it may not open.
enum class UnopenableLock {
  kRefuse,   // not the daemon's to replace: the open's error stands
  kHeld,     // somebody holds a lock on it: another daemon runs
  kReplace,  // left by another user's daemon that has ended
};

// `dir` and `file` as lstat gives them for the runtime directory and the
// lock file, `euid` the daemon's user, `locks` the text of /proc/locks.
// Whoever owns the directory may replace anything in it anyway.
UnopenableLock JudgeUnopenableLock(const struct stat& dir, const struct stat& file, uid_t euid,
                                   std::string_view locks);

// The owner of the semaphore set under `key`, from /proc/sysvipc/sem, which
// every user may read (IPC_STAT needs read permission on the set). 0, or -1
// when there is no such set or the table cannot be read.
int SemaphoreSetOwner(int key, uid_t* owner);

// "user UID (NAME)", or "user UID" when the user has no name.
std::string DescribeUser(uid_t uid);

}  // namespace korvelin
