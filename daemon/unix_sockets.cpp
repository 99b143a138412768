/*
 * Asks the kernel's socket diagnostics for a dump of every Unix socket and turns each reply record
 * into a UnixSocketInfo. ListUnixSockets opens a fresh netlink socket and sends one dump request.
 * It then reads batches of records until NLMSG_DONE, an error record or a failed receive.
 * SocketName takes the path bytes of a sockaddr_un so they can be compared with the names the
 * listing reports.
 */
#include "daemon/unix_sockets.h"
#include "key/unique_fd.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace korvelin {
namespace {

int SendDumpRequest(int fd) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  // All state bits are set, so listening, connected and unconnected sockets all come back.
  message.request.udiag_states = ~0u;
  message.request.udiag_show =
      UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN | UDIAG_SHOW_UID;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = sendto(fd, &message, sizeof message, 0,
                              reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  return sent == static_cast<ssize_t>(sizeof message) ? 0 : -errno;
}

// Reads one socket's record; the attributes follow the fixed part.
UnixSocketInfo ParseSocket(const nlmsghdr* header) {
  UnixSocketInfo info;
  const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
  info.inode = diag->udiag_ino;
  // The attribute bytes are the record length less the netlink header and the fixed diag part;
  // RTA_OK stops at the first attribute that does not fit.
  int remaining = static_cast<int>(header->nlmsg_len) - NLMSG_LENGTH(sizeof *diag);
  for (const rtattr* a = reinterpret_cast<const rtattr*>(diag + 1); RTA_OK(a, remaining);
       a = RTA_NEXT(a, remaining)) {
    const auto* data = static_cast<const char*>(RTA_DATA(a));
    const std::size_t size = RTA_PAYLOAD(a);
    switch (a->rta_type) {
      case UNIX_DIAG_NAME:
        // Kept as raw bytes, zero bytes included.
        info.name.assign(data, size);
        break;
      case UNIX_DIAG_PEER:
        // A payload too short for a 32-bit inode leaves peer_inode at 0.
        if (size >= sizeof(uint32_t)) std::memcpy(&info.peer_inode, data, sizeof(uint32_t));
        break;
      case UNIX_DIAG_RQLEN:
        if (size >= sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen queues;
          std::memcpy(&queues, data, sizeof queues);
          info.receive_queue = queues.udiag_rqueue;
        }
        break;
      case UNIX_DIAG_UID:
        if (size >= sizeof(uid_t)) {
          std::memcpy(&info.uid, data, sizeof(uid_t));
          info.has_uid = true;
        }
        break;
      default:
        break;
    }
  }
  return info;
}

}  // namespace

int ListUnixSockets(std::vector<UnixSocketInfo>* sockets) {
  // Entries already pushed stay in the vector when a later receive or error record fails the call.
  sockets->clear();
  UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return -errno;
  // A dump that never ends (it cannot, but the kernel is outside input to
  // nobody here) must not hold the caller for long.
  const timeval patience{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (const int sent = SendDumpRequest(fd.get()); sent != 0) return sent;

  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t received = recv(fd.get(), buffer, sizeof buffer, 0);
    if (received < 0) return errno == EINTR ? -EINTR : -errno;
    // The messages of one read, walked by hand: NLMSG_OK compares signed
    // with unsigned.
    std::size_t offset = 0;
    const auto length = static_cast<std::size_t>(received);
    while (length - offset >= sizeof(nlmsghdr)) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + offset);
      // A record that claims less than a header or more than was read ends the walk of this
      // buffer.
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > length - offset) break;
      // The clamp keeps offset at or below length, so length - offset cannot wrap.
      offset = std::min<std::size_t>(length, offset + NLMSG_ALIGN(h->nlmsg_len));
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An error record carrying 0 is still reported as a failure (-EPROTO), because a dump must
        // end with NLMSG_DONE.
        return error->error != 0 ? error->error : -EPROTO;
      }
      // Other message types, and records too short for the fixed part, are skipped.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        continue;
      }
      sockets->push_back(ParseSocket(h));
    }
  }
}

std::string SocketName(const void* address, std::size_t length) {
  constexpr std::size_t kPathOffset = offsetof(sockaddr_un, sun_path);
  // An address no longer than the family field names no socket, so the result is empty. Trailing
  // zero bytes within `length` are kept, just as the listing keeps them.
  if (length <= kPathOffset) return {};
  return std::string(static_cast<const char*>(address) + kPathOffset, length - kPathOffset);
}

}  // namespace korvelin
