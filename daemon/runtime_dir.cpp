#include "daemon/runtime_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "key/trusted_file.h"

namespace korvelin {

namespace {

// Searchable by every user, so that clients of any user reach the socket
// inside it; writable only by the daemon's user.
constexpr mode_t kRuntimeDirMode = 0755;

}  // namespace

std::string PrepareRuntimeDirectory(const char* path) {
  if (mkdir(path, kRuntimeDirMode) != 0 && errno != EEXIST) {
    return std::string("cannot be created: ") + std::strerror(errno);
  }
  struct stat info {};
  if (lstat(path, &info) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (S_ISLNK(info.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return "is not a directory";
  const int trust = CheckTrustedFile(info, geteuid());
  if (trust == kTrustedWrongOwner) {
    // Most often the service user's daemon made it, and a start as root
    // (or as a third user) meets it: say whose it is by name.
    const passwd* owner = getpwuid(info.st_uid);
    const std::string user = owner != nullptr ? std::string(owner->pw_name) + " (uid " +
                                                    std::to_string(info.st_uid) + ")"
                                              : "with uid " + std::to_string(info.st_uid);
    return "a daemon of user " + user + " already owns the directory (neither root's nor " +
           "this daemon's user's); stop that daemon, or start this one as that user";
  }
  if (trust == kTrustedOthersMayWrite) return "is writable by other users";
  return {};
}

}  // namespace korvelin
