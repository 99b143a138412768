/*
 * Binds with the file-creation mask cleared so the socket file gets mode 0777, then restores the
 * mask.
 */
#include "daemon/unix_bind.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace korvelin {

int BindForEveryone(int fd, const char* path, socklen_t length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t path_length = std::strlen(path);
  if (path_length >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path, path_length);
  const mode_t mask = umask(0);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address),
                         length != 0 ? length : static_cast<socklen_t>(sizeof address));
  // bind's errno is kept across the second umask call and handed back.
  const int error = errno;
  umask(mask);
  errno = error;
  return bound;
}

}  // namespace korvelin
