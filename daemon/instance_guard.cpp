#include "daemon/instance_guard.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace korvelin {

namespace {

// Nobody but the daemon's user (and root) may open the file: whoever can
// open it can hold the lock and keep every daemon out.
constexpr mode_t kLockFileMode = 0600;

}  // namespace

int TakeInstanceLock(const char* path, std::string* problem) {
  // Not blocking: opening a FIFO someone put there must not hang the start.
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kLockFileMode);
  if (fd < 0) {
    *problem = errno == ELOOP ? "is a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat info {};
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
  } else {
    return fd;
  }
  close(fd);
  return -1;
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
