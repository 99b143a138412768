// Where the reply to a request datagram may go, settled before the request
// runs.
//
// A datagram's source address is whatever the sender's socket says, and a
// reply sent to it goes out with the daemon's rights: a relative name is
// looked up from the daemon's working directory, a path follows symbolic
// links, and an abstract name is looked up in the daemon's network
// namespace, where someone else may hold it. So a reply goes only to the
// socket that sent the request, owned by the user whose credentials came
// with it:
//
// - an abstract name (autobound ones included) must name a socket of this
//   network namespace owned by that user, found through the kernel's socket
//   list; a sender whose network namespace can be seen and is not the
//   daemon's has no reply address here at all;
// - a path must be absolute, reached without any symbolic link, name a
//   socket file owned by that user and none of the daemon's own sockets; a
//   sender in another mount namespace is not answered. The file found is
//   remembered (device and inode) and the reply goes to that very file
//   (uds_write_socket opens it again the same way and sends through the
//   descriptor), so swapping it afterwards leads nowhere;
// - a datagram without credentials, or with the daemon's own process id,
//   and an unbound sender, have no reply address.
//
// A request whose reply cannot be delivered is not run at all: no key time,
// no USB traffic, and no write that its sender never hears of.
//
// Threading: ReplyRoutes is built once, before serving; CheckReplyRoute is
// called by the main thread only, OpenReplyFile from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "daemon/unix_sockets.h"
#include "key/viviro.h"

namespace korvelin {

enum class RouteProblem {
  kNone,
  kNoCredentials,   // the datagram came without the sender's credentials
  kFromDaemon,      // sent by the daemon's own process
  kUnbound,         // the sender has no address
  kRelativePath,    // a path not starting at the root
  kNotReachable,    // the path cannot be opened without following a link
  kNotSocket,       // the path names something other than a socket
  kWrongOwner,      // the socket is not the sending user's
  kDaemonSocket,    // the path names one of the daemon's own sockets
  kOtherNamespace,  // the sender lives in another network or mount namespace
  kNotFound,        // no socket of this namespace holds the abstract name
  kListFailed,      // the kernel's socket list could not be read
};

// A short text for `problem`, for the daemon's lines.
const char* RouteProblemText(RouteProblem problem);

// What the check needs to know about the daemon itself; tests make their
// own.
struct ReplyRoutes {
  pid_t own_pid = 0;
  // The daemon's own socket files, which no reply may reach.
  std::vector<std::pair<dev_t, ino_t>> own_files;
  // The socket list (ListUnixSockets in the daemon).
  int (*list_sockets)(std::vector<UnixSocketInfo>* sockets) = ListUnixSockets;
  // Whether /proc shows this process's own process ids, so that the
  // sender's namespaces can be looked up by its pid.
  bool proc_matches = false;
  // The request socket was passed by a service manager, which may not
  // have asked for credentials: datagrams queued before the daemon did
  // carry the kernel's "unknown" (pid 0, the overflow user and group). Such
  // a datagram is taken as the user's who owns the socket its reply goes
  // to, so that the request that started the daemon is answered.
  bool sockets_passed = false;
  uid_t overflow_uid = 65534;
  gid_t overflow_gid = 65534;
};

// The daemon's view: its pid, whether /proc is its own, the kernel's
// overflow ids, and the socket files at `paths` (each looked up once, now; a
// missing one is left out).
ReplyRoutes DaemonReplyRoutes(const std::vector<const char*>& paths, bool sockets_passed = false);

// Settles where the reply to `dg` goes. kNone when it may be delivered; for
// a path-bound sender the socket file found is recorded in dg->reply_dev and
// dg->reply_ino. Anything else: do not run the request.
RouteProblem CheckReplyRoute(const ReplyRoutes& routes, ServiceDatagram* dg);

// Opens the socket file a path-bound sender named (dg.sender), as
// CheckReplyRoute found it: without following any link, and only when it is
// still the file recorded in dg.reply_dev and dg.reply_ino. An O_PATH
// descriptor, or -1.
int OpenReplyFile(const ServiceDatagram& dg);

// True when `dg` came from an address in the file system (not abstract, not
// unbound).
bool SenderIsPath(const ServiceDatagram& dg);

}  // namespace korvelin
