#include "daemon/instance_guard.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace korvelin {

namespace {

// Nobody but the daemon's user (and root) may open the file: whoever can
// open it can hold the lock and keep every daemon out.
constexpr mode_t kLockFileMode = 0600;

// Not blocking: opening a FIFO someone put there must not hang the start.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Another start created or replaced the file between two steps of this one:
// look again. Each look either takes the lock, finds it held or fails, so a
// few always settle it.
constexpr int kChanged = -3;
constexpr int kLooks = 8;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ReadLocks() {
  std::ifstream table("/proc/locks");
  std::ostringstream text;
  text << table.rdbuf();
  return text.str();
}

std::string DirectoryOf(const char* path) {
  const std::string whole(path);
  const std::size_t slash = whole.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : whole.substr(0, slash);
}

// Opens the lock file, creating it when missing. The descriptor, kChanged
// when another start created it meanwhile, or -1 with errno set.
int OpenLockFile(const char* path) {
  const int fd = open(path, kOpenFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  const int created = open(path, kOpenFlags | O_CREAT | O_EXCL, kLockFileMode);
  if (created < 0 && errno == EEXIST) return kChanged;
  return created;
}

// Checks and locks the opened lock file. The descriptor, kInstanceLockHeld,
// kChanged when `path` names another file by now, or -1 with `problem`.
int LockOpened(int fd, const char* path, std::string* problem) {
  struct stat info {};
  struct stat now {};
  if (fstat(fd, &info) != 0) {
    *problem = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *problem = "is not a regular file";
  } else if ((info.st_mode & 077) != 0 && fchmod(fd, kLockFileMode) != 0) {
    *problem = "is open to other users";
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return kInstanceLockHeld;
    *problem = std::string("cannot be locked: ") + std::strerror(error);
    return -1;
  } else if (lstat(path, &now) == 0 && SameFile(now, info)) {
    return fd;
  } else {
    // Removed or replaced after it was opened: a lock on a file the path no
    // longer names keeps nobody out.
    close(fd);
    return kChanged;
  }
  close(fd);
  return -1;
}

// Takes the lock of `path`, a file that only serialises replacements and
// exists only while one runs: created when missing, removed by its holder
// before it lets go, so whoever gets a lock on a removed one looks again.
int TakeReplacementGuard(const std::string& path) {
  for (int look = 0; look < kLooks; ++look) {
    const int fd = open(path.c_str(), kOpenFlags | O_CREAT, kLockFileMode);
    if (fd < 0) return -1;
    struct stat held {};
    struct stat now {};
    int locked;
    do {
      locked = flock(fd, LOCK_EX);  // held for a few system calls at most
    } while (locked != 0 && errno == EINTR);
    if (locked == 0 && fstat(fd, &held) == 0 && lstat(path.c_str(), &now) == 0 &&
        SameFile(held, now)) {
      return fd;
    }
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// The lock file could not be opened for `error`: what TakeInstanceLock
// makes of it (see OpenLockFile's results).
//
// Only starts of the directory's owner replace a file (root may open any
// lock file), and they judge and remove it under a guard: while the path
// names a file, nobody else can change what it names (creating takes
// O_EXCL), so the file judged is the file removed. A file created meanwhile
// opens, and is left to the next look.
int AfterRefusedOpen(const char* path, int error, std::string* problem) {
  *problem = error == ELOOP ? "is a symbolic link" : std::strerror(error);
  struct stat dir {};
  if (error != EACCES || lstat(DirectoryOf(path).c_str(), &dir) != 0 || dir.st_uid != geteuid()) {
    return -1;
  }
  const std::string guard_path = std::string(path) + ".replacing";
  const int guard = TakeReplacementGuard(guard_path);
  if (guard < 0) {
    *problem = std::string("cannot be replaced: ") + std::strerror(errno);
    return -1;
  }
  int result = kChanged;
  struct stat file {};
  const int fd = open(path, kOpenFlags);
  if (fd >= 0) {
    close(fd);
  } else if (errno == EACCES && lstat(path, &file) == 0) {
    switch (JudgeUnopenableLock(dir, file, geteuid(), ReadLocks())) {
      case UnopenableLock::kHeld:
        result = kInstanceLockHeld;
        break;
      case UnopenableLock::kReplace:
        if (unlink(path) != 0) {
          *problem = std::string("cannot be replaced: ") + std::strerror(errno);
          result = -1;
        }
        break;
      case UnopenableLock::kRefuse:
        result = -1;
        break;
    }
  } else if (errno != ENOENT) {
    *problem = std::strerror(errno);
    result = -1;
  }
  unlink(guard_path.c_str());
  close(guard);
  return result;
}

}  // namespace

int TakeInstanceLock(const char* path, std::string* problem) {
  for (int look = 0; look < kLooks; ++look) {
    problem->clear();
    const int fd = OpenLockFile(path);
    const int result = fd >= 0    ? LockOpened(fd, path, problem)
                       : fd == -1 ? AfterRefusedOpen(path, errno, problem)
                                  : fd;
    if (result != kChanged) return result;
  }
  if (problem->empty()) *problem = "is replaced again and again by other starts";
  return -1;
}

bool LocksListFile(std::string_view locks, dev_t dev, ino_t ino) {
  // A line: "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF", with "->"
  // after the number for a waiter; the device's major and minor number in
  // hex, the inode in decimal.
  std::istringstream lines{std::string(locks)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      unsigned int major_number = 0;
      unsigned int minor_number = 0;
      unsigned long long inode = 0;
      int end = 0;
      if (std::sscanf(field.c_str(), "%x:%x:%llu%n", &major_number, &minor_number, &inode, &end) !=
              3 ||
          static_cast<std::size_t>(end) != field.size()) {
        continue;
      }
      if (major_number == major(dev) && minor_number == minor(dev) && inode == ino) return true;
    }
  }
  return false;
}

UnopenableLock JudgeUnopenableLock(const struct stat& dir, const struct stat& file, uid_t euid,
                                   std::string_view locks) {
  if (!S_ISDIR(dir.st_mode) || dir.st_uid != euid || !S_ISREG(file.st_mode)) {
    return UnopenableLock::kRefuse;
  }
  if (LocksListFile(locks, file.st_dev, file.st_ino)) return UnopenableLock::kHeld;
  return UnopenableLock::kReplace;
}

int SemaphoreSetOwner(int key, uid_t* owner) {
  // Columns: key semid perms nsems uid gid cuid cgid otime ctime.
  std::ifstream table("/proc/sysvipc/sem");
  std::string line;
  if (!std::getline(table, line)) return -1;  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long set_key = 0;
    long long ignored = 0;
    long long uid = 0;
    if (!(fields >> set_key >> ignored >> ignored >> ignored >> uid)) continue;
    if (static_cast<int>(set_key) != key) continue;
    *owner = static_cast<uid_t>(uid);
    return 0;
  }
  return -1;
}

std::string DescribeUser(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    text += " (" + std::string(found->pw_name) + ")";
  }
  return text;
}

}  // namespace korvelin
