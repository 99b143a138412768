// Lists the machine's Unix sockets through the kernel's socket diagnostics
// (netlink, no privilege needed), with what the daemon needs to tell who
// holds its unread replies: each socket's owner, peer, queue and name.
//
// Threading: none shared; each call opens its own netlink socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvelin {

struct UnixSocketInfo {
  uint32_t inode = 0;
  uint32_t peer_inode = 0;     // the socket it is connected to; 0 when none
  uint32_t receive_queue = 0;  // datagram sockets: length of the first queued datagram
  bool has_uid = false;
  uid_t uid = 0;     // the socket's owner
  std::string name;  // the bound address's path bytes; empty when unbound
};

// Every Unix socket of this network namespace; 0, or a negative errno.
int ListUnixSockets(std::vector<UnixSocketInfo>* sockets);

// The bytes of `address` (of length `length`) that the listing reports as a
// socket's name.
std::string SocketName(const void* address, std::size_t length);

}  // namespace korvelin
