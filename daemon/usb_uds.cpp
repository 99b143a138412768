#include "daemon/usb_uds.h"

#include "daemon/log_sink.h"
#include "daemon/reply_route.h"
#include "daemon/request_log.h"
#include "daemon/systemd_notify.h"
#include "daemon/unix_bind.h"
#include "key/unique_fd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace korvelin {

int SrvSock = -1;
std::atomic<pid_t> thread_manager_pid{0};

namespace {

// The bind length counts the family field and the path without its
// terminating zero.
constexpr socklen_t kBindLength = offsetof(sockaddr_un, sun_path) + sizeof kSocketPath - 1;
static_assert(kBindLength == 28);
static_assert(sizeof kSocketPath <= sizeof(sockaddr_un{}.sun_path));

constexpr int kIdleSeconds = 5;

std::atomic<bool> socket_file_watched{true};
constexpr int kSendBufferBytes = 8 << 20;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Replies are never waited for, so a full send buffer drops them. Unread
// replies count against it until their receiver reads them; room for a few
// thousand keeps clients that never read from crowding out the others. Only
// root may go beyond the system's limit; otherwise the limit applies.
void GrowSendBuffer(int sock) {
  if (setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &kSendBufferBytes, sizeof kSendBufferBytes) !=
      0) {
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  }
}

constexpr int kNoRecord = -2;

// Room for everything the kernel can attach to one datagram on this socket:
// the sender's credentials (always asked for) and the most descriptors one
// message may carry, so that nothing is cut off and dropped unseen.
constexpr std::size_t kMostPassedDescriptors = 253;  // the kernel's SCM_MAX_FD
constexpr std::size_t kControlBytes =
    CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(kMostPassedDescriptors * sizeof(int));

}  // namespace

void ClosePassedDescriptors(msghdr* message) {
  if (message->msg_control == nullptr) return;
  const auto* end =
      static_cast<const unsigned char*>(message->msg_control) + message->msg_controllen;
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // A truncated part holds only the descriptors that fitted; its length
    // says how many, but never trust it past the buffer.
    const auto* data = CMSG_DATA(c);
    const std::size_t length = c->cmsg_len < CMSG_LEN(0) ? 0 : c->cmsg_len - CMSG_LEN(0);
    const std::size_t room = data < end ? static_cast<std::size_t>(end - data) : 0;
    const std::size_t count = std::min(length, room) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
      close(fd);
    }
  }
}

namespace {

// Receives one datagram into a new record: 0, kNoRecord when the record
// cannot be had, or -1 with errno set when the receive failed (EAGAIN when
// the socket's receive timeout passed). Descriptors that came with the
// datagram are closed before it returns, whatever happens.
int ReceiveOne(int sock, std::unique_ptr<ServiceDatagram>* out, int flags) {
  // Value-initialised: bytes beyond a short datagram read as zero.
  std::unique_ptr<ServiceDatagram> dg(new (std::nothrow) ServiceDatagram{});
  // Without a record the datagram is still taken off the queue, so that its
  // descriptors are closed; it is lost either way.
  ServiceDatagram scratch{};
  ServiceDatagram* target = dg ? dg.get() : &scratch;
  // The whole address capacity, so that senders bound to long paths can be
  // answered too.
  target->sender_len = sizeof target->sender;
  iovec data{target->body, sizeof target->body};
  alignas(cmsghdr) unsigned char control[kControlBytes];
  msghdr message{};
  message.msg_name = &target->sender;
  message.msg_namelen = target->sender_len;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Close-on-exec from the start: nothing the daemon might run inherits them.
  if (recvmsg(sock, &message, MSG_CMSG_CLOEXEC | flags) == -1) return -1;
  ClosePassedDescriptors(&message);
  if (!dg) return kNoRecord;
  dg->sender_len = message.msg_namelen;
  dg->received_us = MonotonicMicros();
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      std::memcpy(&dg->sender_cred, CMSG_DATA(c), sizeof(ucred));
      dg->sender_cred_known = true;
    }
  }
  *out = std::move(dg);
  return 0;
}

constexpr int kTimedOut = 0;
constexpr int kReadable = 1;
constexpr int kWoken = 2;

// Waits, as long as the socket's receive timeout, until `sock` has a
// datagram (kReadable) or `wake_fd` is readable (kWoken); kTimedOut
// otherwise, also when the poll itself fails (the receive then tells).
int WaitForEither(int sock, int wake_fd) {
  timeval timeout{};
  socklen_t length = sizeof timeout;
  int wait_ms = -1;
  if (getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) == 0 &&
      (timeout.tv_sec != 0 || timeout.tv_usec != 0)) {
    wait_ms = static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
  }
  pollfd fds[2] = {{sock, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int ready = poll(fds, 2, wait_ms);
  if (ready > 0 && fds[1].revents != 0) return kWoken;
  if (ready > 0) return kReadable;
  if (ready < 0 && errno == EINTR) return kReadable;  // look again
  return kTimedOut;
}

}  // namespace

int uds_create_socket() {
  const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (sock == -1) return -1;
  unlink(kSocketPath);
  if (BindForEveryone(sock, kSocketPath, kBindLength) == -1) {
    const int error = errno;
    close(sock);
    errno = error;
    return -1;
  }
  ConfigureRequestSocket(sock);
  return sock;
}

void ConfigureRequestSocket(int sock) {
  GrowSendBuffer(sock);
  // The idle wait is the receive itself: one system call per request, and
  // the liveness checks run when it times out.
  const timeval idle{kIdleSeconds, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  // Every request names its sender's user: the request log and the fair
  // share between users rely on it.
  const int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

void SetSocketFileWatched(bool watched) {
  socket_file_watched.store(watched);
}

int uds_liveness_checks() {
  if (thread_manager_handler() == -1) return -1;
  return daemon_files_handler();
}

int uds_receive(int sock, std::unique_ptr<ServiceDatagram>* dg,
                const std::function<void()>& on_idle, int wake_fd) {
  for (;;) {
    // With a descriptor to wake on, the wait is a poll of both; a datagram
    // already queued is taken without one.
    const int received = ReceiveOne(sock, dg, wake_fd >= 0 ? MSG_DONTWAIT : 0);
    if (received == 0) return 0;
    if (received == kNoRecord) return kReceiveFailed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      PostDiagnostic(std::string("<Main thread> Recvfrom failed: ") + std::strerror(errno) + " ");
      return kReceiveFailed;
    }
    if (wake_fd >= 0) {
      const int waited = WaitForEither(sock, wake_fd);
      if (waited == kWoken) return kReceiveInterrupted;
      if (waited == kReadable) continue;
    }
    // Nothing came within the receive timeout: the daemon is idle.
    NotifyTick();
    if (on_idle) on_idle();
    if (uds_liveness_checks() == -1) return kReceiveEnd;
  }
}

int uds_write_socket(int sock, const ServiceDatagram& dg) {
  const auto length = static_cast<std::size_t>(dg.reply_len);
  // Never waits: a receiver that does not read must not hold up the replies
  // to everybody else.
  if (!SenderIsPath(dg)) {
    const ssize_t sent = sendto(sock, dg.body, length, MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&dg.sender), dg.sender_len);
    return sent == -1 ? -1 : 0;
  }
  // A path goes through the descriptor of the very file found on receipt,
  // never through the name again.
  const UniqueFd file(OpenReplyFile(dg));
  if (file.get() < 0) return -1;
  sockaddr_un through{};
  through.sun_family = AF_UNIX;
  const int written =
      std::snprintf(through.sun_path, sizeof through.sun_path, "/proc/self/fd/%d", file.get());
  const auto through_len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(written));
  const ssize_t sent = sendto(sock, dg.body, length, MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&through), through_len);
  return sent == -1 ? -1 : 0;
}

int daemon_files_handler() {
  if (!socket_file_watched.load()) return 0;
  struct stat info {};
  return stat(kSocketPath, &info) == 0 ? 0 : -1;
}

int thread_manager_handler() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(thread_manager_pid.load()));
  File status(std::fopen(path, "r"));
  if (!status) return 0;
  // The state line is looked up by its label: current kernels put other
  // lines (Umask) between the name line and the state line.
  char line[256];
  while (std::fgets(line, sizeof line, status.get()) != nullptr) {
    char label[32];
    char state[32];
    if (std::sscanf(line, "%31s %31s", label, state) != 2) continue;
    if (std::strcmp(label, "State:") == 0) return state[0] == 'Z' ? -1 : 0;
  }
  return 0;
}

}  // namespace korvelin
