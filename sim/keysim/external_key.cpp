/*
 * Connects to a key process over a Unix stream socket and speaks its fixed 9-byte protocol in both
 * directions. Exchange only sends a request and returns no answer, so that answer must come later
 * from ReadAnswers. The one exception is a closed or failed socket, where Exchange reports an
 * immediate failure. ReadAnswers drains whatever has arrived without blocking and keeps incomplete
 * bytes in partial_ between calls. Detached closes the socket, after which every Exchange fails at
 * once.
 */
#include "sim/keysim/external_key.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvelin::keysim {
namespace {

// One byte of kind or status followed by 8 data bytes, in each direction.
constexpr std::size_t kMessageSize = 9;
// A key process that does not take a request within this time is treated as
// gone: the bus thread must not block on it for longer.
constexpr int kSendTimeoutMs = 1000;

}  // namespace

std::unique_ptr<ExternalKey> ExternalKey::Connect(const std::string& socket_path,
                                                  std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path whose length equals its size is
  // refused.
  if (socket_path.size() >= sizeof address.sun_path) {
    *error = "socket path too long: " + socket_path;
    return nullptr;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot connect to " + socket_path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // 1000 ms becomes {1 s, 0 us}.
  timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return std::unique_ptr<ExternalKey>(new ExternalKey(fd));
}

ExternalKey::~ExternalKey() {
  if (fd_ >= 0) close(fd_);
}

int ExternalKey::Detached(std::string* error) {
  (void)error;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return 0;
}

std::optional<BlockAnswer> ExternalKey::Exchange(BlockKind kind,
                                                 const std::array<uint8_t, 8>& out) {
  // Reached after Detached.
  if (fd_ < 0) return BlockAnswer{AnswerStatus::kFailed, {}};
  uint8_t message[kMessageSize];
  message[0] = static_cast<uint8_t>(kind);
  std::memcpy(message + 1, out.data(), out.size());
  std::size_t sent = 0;
  while (sent < kMessageSize) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = send(fd_, message + sent, kMessageSize - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The key process is gone or stuck. Shutting the socket down makes the
      // main loop see the hang-up and unplug the key; this transfer fails.
      shutdown(fd_, SHUT_RDWR);
      return BlockAnswer{AnswerStatus::kFailed, {}};
    }
    sent += static_cast<std::size_t>(n);
  }
  // No answer yet; it arrives in order through ReadAnswers.
  return std::nullopt;
}

bool ExternalKey::ReadAnswers(std::vector<BlockAnswer>* answers) {
  uint8_t buffer[512];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  // Nothing pending or an interrupted read is not a hang-up; any other error unplugs the key.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;
  partial_.insert(partial_.end(), buffer, buffer + n);
  std::size_t used = 0;
  // With 20 bytes buffered, two answers are taken and 2 bytes stay for the next read.
  while (partial_.size() - used >= kMessageSize) {
    const uint8_t* message = partial_.data() + used;
    if (message[0] > static_cast<uint8_t>(AnswerStatus::kSeven)) return false;
    BlockAnswer answer;
    answer.status = static_cast<AnswerStatus>(message[0]);
    std::memcpy(answer.data.data(), message + 1, answer.data.size());
    answers->push_back(answer);
    used += kMessageSize;
  }
  partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(used));
  return true;
}

}  // namespace korvelin::keysim
