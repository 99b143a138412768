#include "client/transport.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/korvelin.h"
#include "client/socket_wait.h"
#include "key/protocol/wire_format.h"
#include "key/unique_fd.h"

namespace korvelin::client {

int ExchangeDatagram(const char* socket_path, const uint8_t* request, std::size_t length,
                     uint8_t* reply, int timeout_ms) {
  sockaddr_un daemon_address{};
  daemon_address.sun_family = AF_UNIX;
  const std::size_t path_length = std::strlen(socket_path);
  if (path_length == 0 || path_length >= sizeof daemon_address.sun_path) {
    return KORVELIN_E_ARGUMENT;
  }
  std::memcpy(daemon_address.sun_path, socket_path, path_length);
  const int64_t deadline = DeadlineAfter(timeout_ms);

  UniqueFd sock{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return KORVELIN_E_SYSTEM;
  // Binding with nothing but the family asks the kernel for a unique
  // abstract address; without an address the daemon could not answer.
  sockaddr_un own{};
  own.sun_family = AF_UNIX;
  if (bind(sock.fd, reinterpret_cast<const sockaddr*>(&own), sizeof(sa_family_t)) != 0) {
    return KORVELIN_E_SYSTEM;
  }
  if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&daemon_address), sizeof daemon_address) !=
      0) {
    return ConnectError(errno);
  }

  for (;;) {
    const ssize_t sent = send(sock.fd, request, length, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(length)) break;
    if (sent >= 0) return KORVELIN_E_SYSTEM;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The daemon's queue is full: wait for room within the same deadline.
      const int waited = WaitFor(sock.fd, POLLOUT, deadline);
      if (waited != KORVELIN_OK) return waited;
      continue;
    }
    return ConnectError(errno);
  }

  for (;;) {
    const int waited = WaitFor(sock.fd, POLLIN, deadline);
    if (waited != KORVELIN_OK) return waited;
    const ssize_t received = recv(sock.fd, reply, kDatagramSize, MSG_TRUNC);
    if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (received < 0) return KORVELIN_E_SYSTEM;
    return received == static_cast<ssize_t>(kDatagramSize) ? KORVELIN_OK : KORVELIN_E_BAD_REPLY;
  }
}

int FillRandom(uint8_t* bytes, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n = getrandom(bytes + filled, length - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KORVELIN_E_RANDOM;
    filled += static_cast<std::size_t>(n);
  }
  return KORVELIN_OK;
}

}  // namespace korvelin::client
