#include "client/transport.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/korvelin.h"
#include "client/socket_wait.h"
#include "key/protocol/wire_format.h"
#include "key/unique_fd.h"

namespace korvelin::client {
namespace {

// How long to wait before connecting again while the daemon's listen queue
// is full: no event tells when it has room.
constexpr int64_t kFullQueueNapUs = 2000;

// Waits out a full listen queue, or reports the deadline as passed.
int NapBeforeRetry(int64_t deadline) {
  int64_t nap = kFullQueueNapUs;
  if (deadline >= 0) {
    const int64_t left = deadline - NowUs();
    if (left <= 0) return KORVELIN_E_TIMEOUT;
    if (left < nap) nap = left;
  }
  const timespec pause{0, static_cast<long>(nap * 1000)};
  nanosleep(&pause, nullptr);
  return KORVELIN_OK;
}

// Connects `sock` (a non-blocking stream socket) to the daemon's socket.
// KORVELIN_OK with *is_datagram false when connected; KORVELIN_OK with
// *is_datagram true when the path holds a datagram socket; otherwise the
// failure.
int ConnectStream(int sock, const sockaddr_un& address, int64_t deadline, bool* is_datagram) {
  *is_datagram = false;
  for (;;) {
    if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return KORVELIN_OK;
    }
    if (errno == EPROTOTYPE) {
      *is_datagram = true;
      return KORVELIN_OK;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ConnectError(errno);
    const int napped = NapBeforeRetry(deadline);
    if (napped != KORVELIN_OK) return napped;
  }
}

// Writes all `length` bytes, however few each send takes.
int SendAll(int sock, const uint8_t* bytes, std::size_t length, int64_t deadline) {
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = send(sock, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int waited = WaitFor(sock, POLLOUT, deadline);
      if (waited != KORVELIN_OK) return waited;
      continue;
    }
    return KORVELIN_E_SYSTEM;
  }
  return KORVELIN_OK;
}

// Reads exactly `length` bytes, however few each receive gives.
int ReceiveAll(int sock, uint8_t* bytes, std::size_t length, int64_t deadline) {
  std::size_t received = 0;
  while (received < length) {
    const ssize_t n = recv(sock, bytes + received, length - received, 0);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      continue;
    }
    // The daemon closed the connection before the whole reply.
    if (n == 0) return KORVELIN_E_BAD_REPLY;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return KORVELIN_E_SYSTEM;
    const int waited = WaitFor(sock, POLLIN, deadline);
    if (waited != KORVELIN_OK) return waited;
  }
  return KORVELIN_OK;
}

int ExchangeOverStream(int sock, const uint8_t* request, std::size_t length, uint8_t* reply,
                       int64_t deadline) {
  // The padding goes out from here rather than from a copy of the request,
  // which may hold a key's password.
  static constexpr uint8_t kZeros[kDatagramSize] = {};
  int result = SendAll(sock, request, length, deadline);
  if (result == KORVELIN_OK) result = SendAll(sock, kZeros, kDatagramSize - length, deadline);
  if (result == KORVELIN_OK) result = ReceiveAll(sock, reply, kDatagramSize, deadline);
  return result;
}

int ExchangeOverDatagram(const sockaddr_un& daemon_address, const uint8_t* request,
                         std::size_t length, uint8_t* reply, int64_t deadline) {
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

}  // namespace

int Exchange(const char* socket_path, const uint8_t* request, std::size_t length, uint8_t* reply,
             int timeout_ms, Endpoint* endpoint) {
  sockaddr_un daemon_address{};
  daemon_address.sun_family = AF_UNIX;
  const std::size_t path_length = std::strlen(socket_path);
  if (path_length == 0 || path_length >= sizeof daemon_address.sun_path || length > kDatagramSize) {
    return KORVELIN_E_ARGUMENT;
  }
  std::memcpy(daemon_address.sun_path, socket_path, path_length);
  const int64_t deadline = DeadlineAfter(timeout_ms);

  UniqueFd stream{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (stream.fd < 0) return KORVELIN_E_SYSTEM;
  bool is_datagram = false;
  const int connected = ConnectStream(stream.fd, daemon_address, deadline, &is_datagram);
  if (connected != KORVELIN_OK) return connected;
  const int result = is_datagram
                         ? ExchangeOverDatagram(daemon_address, request, length, reply, deadline)
                         : ExchangeOverStream(stream.fd, request, length, reply, deadline);
  if (result == KORVELIN_OK && endpoint != nullptr) {
    *endpoint = is_datagram ? Endpoint::kDatagram : Endpoint::kStream;
  }
  return result;
}

const char* ChooseSocket(const char* from_environment, const char* stream_path,
                         const char* datagram_path) {
  if (from_environment != nullptr && from_environment[0] != '\0') return from_environment;
  struct stat st {};
  if (stat(stream_path, &st) == 0 && S_ISSOCK(st.st_mode)) return stream_path;
  return datagram_path;
}

const char* DefaultSocket() {
  return ChooseSocket(getenv(KORVELIN_DAEMON_ENV), kStreamSocketPath, kSocketPath);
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
