// The status socket: a Unix stream socket, mode 0777, on which every
// connection gets one JSON document (daemon/status_document.h) and is
// closed. The peer's credentials at connect time decide whether the document
// shows every user's failures (root and members of the group korvelin) or
// only the peer's own.
//
// One thread of its own serves it: it polls, accepts and writes without
// blocking; a connection that has not taken its document within a second is
// closed, at most kStatusConnections are served at once and at most
// kStatusConnectionsPerUser of them for one user, so that nobody can keep
// the others from their status. The request path never waits on it.
//
// Threading: Start and the destructor run on the thread that owns the
// server; the serving thread touches nothing else of its owner's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <thread>

#include "daemon/status_document.h"

namespace korvelin {

inline constexpr std::size_t kStatusConnections = 32;
inline constexpr std::size_t kStatusConnectionsPerUser = 4;

// Whether the peer of a connected Unix socket may see every user's
// failures: root, or the group `group` among its primary and supplementary
// groups (SO_PEERGROUPS). `group` (gid_t)-1 means no such group.
bool PeerSeesAll(int fd, uid_t uid, gid_t gid, gid_t group);

class StatusServer {
 public:
  StatusServer() = default;
  ~StatusServer();  // stops the thread, closes the socket and removes its path
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Binds a stream socket at `path` (replacing a socket file left there,
  // mode 0777 whatever the file-creation mask) and starts serving it with
  // the group `group` as the one that sees all. 0, or -1 with errno set.
  int Start(const char* path, const DaemonIdentity& identity, gid_t group);

  // Removes the socket's path, leaving the thread to run until the end.
  void RemovePath();

 private:
  void Serve();

  DaemonIdentity identity_;
  std::string path_;
  gid_t group_ = static_cast<gid_t>(-1);
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // the destructor writes to wake_[1] to stop Serve
  std::thread thread_;
};

// The daemon's server on kStatusSocketPath, living for the process. The group
// is korvelin when it exists. 0, or -1 with errno set.
int StartStatusSocket(const DaemonIdentity& identity);
// Removes kStatusSocketPath when StartStatusSocket made it; for the
// daemon's end (no-op otherwise).
void RemoveStatusSocket();

}  // namespace korvelin
