/*
 * Serves the status socket from one thread. Start binds and listens on a nonblocking Unix socket,
 * makes a wake pipe and starts Serve. Serve builds each connection's whole document when it
 * accepts it and afterwards only writes it out without blocking. Serve counts connections per peer
 * uid and stops polling the listening socket when kStatusConnections are open or while it rests
 * after a failed accept, so new clients wait in the backlog. The destructor writes to the pipe to
 * end Serve, joins the thread, then unlinks the path and closes the descriptors.
 */
#include "daemon/status_socket.h"
#include "daemon/unix_bind.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "key/protocol/wire_format.h"

namespace korvelin {
namespace {

using Clock = std::chrono::steady_clock;
// A connection not fully written this long after its accept is closed.
constexpr auto kWriteDeadline = std::chrono::seconds(1);
constexpr int kMaxGroups = 256;
// After an accept that failed for want of descriptors or memory, the
// listening socket stays readable: it rests this long instead of spinning.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);

// The fd is closed when the connection is dropped. `sent` is how much of `document` the peer has
// taken.
struct Connection {
  int fd;
  uid_t uid;
  std::string document;
  std::size_t sent = 0;
  Clock::time_point deadline;
};

// Writes what the peer takes without waiting; true once all is written or
// the connection failed.
bool WriteSome(Connection* c) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
  while (c->sent < c->document.size()) {
    const ssize_t n = send(c->fd, c->document.data() + c->sent, c->document.size() - c->sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c->sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    // Returns false only when the peer's buffer is full. An error returns true, because the caller
    // drops the connection in either case.
    return !(n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return true;
}

StatusServer& DaemonServer() {
  // Constructed on first use; its destructor runs at process exit and stops the thread.
  static StatusServer server;  // lives for the process
  return server;
}
// Records that this process made the path, so RemoveStatusSocket removes only a socket it created.
std::atomic<bool> daemon_server_started{false};

}  // namespace

// Checks root first, then whether a group is configured, then the primary gid, and only then asks
// the kernel for the peer's supplementary groups. If that query fails, the answer is false.
bool PeerSeesAll(int fd, uid_t uid, gid_t gid, gid_t group) {
  if (uid == 0) return true;
  if (group == static_cast<gid_t>(-1)) return false;
  if (gid == group) return true;
  gid_t groups[kMaxGroups];
  socklen_t length = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &length) != 0) return false;
  // After the call, `length` holds the number of bytes written.
  const std::size_t count = length / sizeof(gid_t);
  return std::find(groups, groups + count, group) != groups + count;
}

StatusServer::~StatusServer() {
  // Only a started server has a thread to stop. Any event on wake_[0] makes Serve return.
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
  }
  RemovePath();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void StatusServer::RemovePath() {
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

// On failure this returns -1 and leaves what it made in place for the destructor to clean up.
// path_ is set only after the bind succeeded.
int StatusServer::Start(const char* path, const DaemonIdentity& identity, gid_t group) {
  identity_ = identity;
  group_ = group;
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ == -1) return -1;
  // Removes a leftover file at the path first, so that bind does not fail on it.
  unlink(path);
  if (BindForEveryone(listen_fd_, path) == -1) return -1;
  path_ = path;
  if (listen(listen_fd_, SOMAXCONN) == -1) return -1;
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == -1) return -1;
  // The thread starts last, once identity_ and group_ are set, because Serve reads them without a
  // lock.
  thread_ = std::thread([this] { Serve(); });
  return 0;
}

void StatusServer::Serve() {
  std::vector<Connection> conns;
  std::map<uid_t, std::size_t> per_user;
  Clock::time_point resting_until{};
  // Erases a uid when its count reaches zero, so the map holds only uids that have open
  // connections.
  const auto drop = [&](std::size_t i) {
    close(conns[i].fd);
    if (--per_user[conns[i].uid] == 0) per_user.erase(conns[i].uid);
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    std::vector<pollfd> fds;
    // Layout: fds[0] is the wake pipe, fds[1] is the listening socket (-1 when skipped, which poll
    // ignores), and connection i is at fds[i + 2].
    fds.push_back({wake_[0], POLLIN, 0});
    const auto now = Clock::now();
    const bool resting = now < resting_until;
    const bool room = conns.size() < kStatusConnections && !resting;
    // Without room the listening socket is not looked at: its backlog waits.
    fds.push_back({room ? listen_fd_ : -1, POLLIN, 0});
    // The timeout is -1 (wait forever) unless a rest or a deadline is pending. The added
    // millisecond keeps truncation from waking the loop just before a deadline.
    int timeout = -1;
    if (resting) {
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(resting_until - now).count() + 1);
    }
    for (const Connection& c : conns) {
      fds.push_back({c.fd, POLLOUT, 0});
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
      const int ms = static_cast<int>(std::max<int64_t>(left + 1, 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (poll(fds.data(), fds.size(), timeout) == -1 && errno != EINTR) return;
    if (fds[0].revents != 0) return;

    // Connections first: their indices match fds from 2 on until one drops.
    const auto after = Clock::now();
    // Walks backwards so that erasing index i leaves the fds of the lower indices still to be
    // visited in place.
    for (std::size_t i = conns.size(); i-- > 0;) {
      const short events = fds[i + 2].revents;
      if (events != 0 && WriteSome(&conns[i])) {
        drop(i);
      } else if (after >= conns[i].deadline) {
        drop(i);  // a reader that does not read loses its document
      }
    }
    if (!room || (fds[1].revents & POLLIN) == 0) continue;
    while (conns.size() < kStatusConnections) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd == -1) {
        // Transient errors just end this round. Others, such as running out of descriptors, start
        // a rest.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          resting_until = Clock::now() + kAcceptRest;
        break;
      }
      ucred peer{};
      socklen_t length = sizeof peer;
      // Reading per_user[peer.uid] inserts an entry, so a refused peer with no open connections
      // has that entry erased again.
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
          per_user[peer.uid] >= kStatusConnectionsPerUser) {
        if (per_user[peer.uid] == 0) per_user.erase(peer.uid);
        close(fd);
        continue;
      }
      const bool all = PeerSeesAll(fd, peer.uid, peer.gid, group_);
      // The view is taken and the document built here, on the serving thread, once per connection.
      // A document written in full at once is closed without being tracked.
      Connection c{fd, peer.uid, StatusDocument(identity_, TakeStatusView(peer.uid, all), all), 0,
                   Clock::now() + kWriteDeadline};
      if (WriteSome(&c)) {
        close(fd);
        continue;
      }
      ++per_user[peer.uid];
      conns.push_back(std::move(c));
    }
  }
}

int StartStatusSocket(const DaemonIdentity& identity) {
  // Without the group, (gid_t)-1 is passed, so only root sees every user's failures.
  const group* korvelin = getgrnam("korvelin");
  const gid_t gid = korvelin != nullptr ? korvelin->gr_gid : static_cast<gid_t>(-1);
  const int started = DaemonServer().Start(kStatusSocketPath, identity, gid);
  if (started == 0) daemon_server_started.store(true);
  return started;
}

void RemoveStatusSocket() {
  // Only the path is removed; the serving thread keeps running.
  if (daemon_server_started.load()) unlink(kStatusSocketPath);
}

}  // namespace korvelin
