/*
 * Takes sockets handed over by socket activation. The three LISTEN_ variables are read and removed
 * from the environment before any check, so they are gone whatever the result. Then each
 * descriptor from 3 on is made close-on-exec, checked to be a Unix socket, and put in the datagram
 * or stream slot by its SO_TYPE. The result is 0 when the variables are not for this process, -1
 * with a problem, or 1 when at most two sockets were taken. Number and Names parse the variables;
 * SocketOption reads one option.
 */
#include "daemon/listened_sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvelin {
namespace {

// Passed descriptor i is kFirstPassed + i.
constexpr int kFirstPassed = 3;  // SD_LISTEN_FDS_START

// A whole decimal number, or -1.
long Number(const char* text) {
  // Null or empty gives -1, which the caller treats as nothing passed.
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // Trailing text, overflow (ERANGE) and negatives all give -1: "12a" and "-3" are refused.
  return errno != 0 || *end != '\0' || value < 0 ? -1 : value;
}

// Splits on ':' and keeps empty pieces: "a::b" gives "a", "", "b". The resize pads missing names
// with empty strings and drops extras, so indexing by descriptor stays within range.
std::vector<std::string> Names(const char* text, std::size_t count) {
  std::vector<std::string> names;
  std::string current;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    if (*p == ':') {
      names.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  // The last piece is kept even when empty, so "a:" gives two names, while an unset variable gives
  // none before padding.
  if (text != nullptr) names.push_back(current);
  names.resize(count);
  return names;
}

// -1 when getsockopt fails, for example on a descriptor that is not a socket, and -1 matches no
// domain or type.
int SocketOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

}  // namespace

int TakeListenedSockets(ListenedSockets* sockets, std::string* problem) {
  const long pid = Number(std::getenv("LISTEN_PID"));
  const long count = Number(std::getenv("LISTEN_FDS"));
  // Names copies the text before unsetenv, after which the getenv pointers may no longer be valid.
  const std::vector<std::string> names =
      Names(std::getenv("LISTEN_FDNAMES"), count > 0 ? static_cast<std::size_t>(count) : 0);
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // A missing or malformed LISTEN_PID is -1, which never equals getpid, so it counts as not meant
  // for this process.
  if (pid != static_cast<long>(getpid()) || count <= 0) return 0;
  if (count > 2) {
    *problem = std::to_string(count) + " sockets passed, at most 2 expected";
    return -1;
  }
  for (long i = 0; i < count; ++i) {
    const int fd = kFirstPassed + static_cast<int>(i);
    const std::string& name = names[static_cast<std::size_t>(i)];
    const std::string which =
        "passed socket " + std::to_string(fd) + (name.empty() ? std::string() : " (" + name + ")");
    // F_SETFD replaces the descriptor flags; a descriptor that is not open fails here with EBADF.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
      *problem = which + ": " + std::strerror(errno);
      return -1;
    }
    const int type = SocketOption(fd, SO_TYPE);
    if (SocketOption(fd, SO_DOMAIN) != AF_UNIX || (type != SOCK_DGRAM && type != SOCK_STREAM)) {
      *problem = which + " is not a Unix datagram or stream socket";
      return -1;
    }
    const char* expected = type == SOCK_DGRAM ? kDatagramSocketName : kStreamSocketName;
    const char* other = type == SOCK_DGRAM ? kStreamSocketName : kDatagramSocketName;
    // Sockets go by their type: one socket unit gives both the same name
    // (its own), and systemd-socket-activate none. A name of the other
    // kind's is a mix-up in the units.
    if (name == other) {
      *problem = which + " is a " + (type == SOCK_DGRAM ? "datagram" : "stream") +
                 " socket, expected name " + expected;
      return -1;
    }
    int& slot = type == SOCK_DGRAM ? sockets->datagram : sockets->stream;
    // A filled slot means a second socket of the same type, such as two datagram sockets.
    if (slot != -1) {
      *problem = which + ": a second socket of its type";
      return -1;
    }
    slot = fd;
  }
  return 1;
}

}  // namespace korvelin
