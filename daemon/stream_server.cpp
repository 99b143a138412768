#include "daemon/stream_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>
#include <utility>

#include "daemon/request_log.h"
#include "daemon/unix_bind.h"
#include "daemon/usb_uds.h"

namespace korvelin {

namespace {

using Clock = std::chrono::steady_clock;

// After an accept that failed for want of descriptors or memory the
// listening socket stays readable: it rests this long instead of spinning.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
constexpr int kAcceptsPerPass = 64;
// Room for the most descriptors one message may carry, so that all of them
// are seen and closed.
constexpr std::size_t kControlBytes = CMSG_SPACE(253 * sizeof(int));

}  // namespace

struct StreamServer::Connection {
  int fd = -1;
  uint64_t id = 0;
  ucred peer{};
  uint8_t in[kDatagramSize] = {};
  std::size_t have = 0;    // bytes of the next request read so far
  bool in_flight = false;  // a request awaits its reply
  uint8_t out[kDatagramSize] = {};
  std::size_t out_left = 0;  // bytes of the reply still to write
  Clock::time_point deadline = Clock::time_point::max();
};

namespace {

// Reads what the peer sent of the next request, closing any descriptors
// that came along. False when the connection ended or failed.
bool ReadSome(int fd, uint8_t* into, std::size_t room, std::size_t* got) {
  iovec data{into, room};
  alignas(cmsghdr) unsigned char control[kControlBytes];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n > 0) ClosePassedDescriptors(&message);
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    *got = 0;
    return true;
  }
  if (n <= 0) return false;
  *got = static_cast<std::size_t>(n);
  return true;
}

// Writes what the peer takes of the reply. False when the connection failed.
bool WriteSome(int fd, const uint8_t* reply, std::size_t* left) {
  while (*left > 0) {
    const ssize_t n = send(fd, reply + (kDatagramSize - *left), *left, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      *left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    return n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

StreamServer::~StreamServer() {
  if (thread_.joinable()) {
    stop_.store(true);
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_fd_}) {
    if (fd >= 0) close(fd);
  }
}

int StreamServer::Start(int listen_fd, Submit submit, std::chrono::milliseconds stall) {
  listen_fd_ = listen_fd;
  // A socket handed over by the service manager may block: accepting must
  // never wait.
  const int flags = fcntl(listen_fd, F_GETFL);
  if (flags == -1 || fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
  submit_ = submit;
  stall_ = stall;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ == -1) return -1;
  thread_ = std::thread([this] { Serve(); });
  return 0;
}

void StreamServer::Reply(uint64_t id, const uint8_t* body) {
  {
    MutexLock lock(&mutex_);
    replies_.push_back({id, std::vector<uint8_t>(body, body + kDatagramSize)});
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

StreamCounts StreamServer::Counts() const {
  return {open_.load(), refused_.load(), stalled_.load()};
}

void StreamServer::Serve() {
  // Connections live at stable addresses: the index of a poll entry maps to
  // one until the pass ends.
  std::vector<std::unique_ptr<Connection>> conns;
  std::map<uid_t, std::size_t> per_user;
  uint64_t next_id = 1;
  Clock::time_point resting_until{};

  const auto close_at = [&](std::size_t i) {
    close(conns[i]->fd);
    if (--per_user[conns[i]->peer.uid] == 0) per_user.erase(conns[i]->peer.uid);
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    open_.store(conns.size());
  };
  // A connection whose request is complete hands it on; one whose reply is
  // written may read the next.
  const auto take_request = [&](Connection& c) {
    std::unique_ptr<ServiceDatagram> dg(new (std::nothrow) ServiceDatagram{});
    c.have = 0;
    if (!dg) return;  // lost, as a datagram without a record is
    std::memcpy(dg->body, c.in, kDatagramSize);
    dg->sender_cred = c.peer;
    dg->sender_cred_known = true;
    dg->received_us = MonotonicMicros();
    dg->stream_id = c.id;
    c.in_flight = true;
    c.deadline = Clock::time_point::max();
    submit_(std::move(dg));
  };

  for (;;) {
    const auto now = Clock::now();
    const bool resting = now < resting_until;
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({resting ? -1 : listen_fd_, POLLIN, 0});
    Clock::time_point next_deadline = resting ? resting_until : Clock::time_point::max();
    for (const auto& c : conns) {
      short events = 0;
      if (c->out_left > 0) {
        events = POLLOUT;
      } else if (!c->in_flight) {
        events = POLLIN;
      }
      fds.push_back({c->fd, events, 0});
      next_deadline = std::min(next_deadline, c->deadline);
    }
    int timeout = -1;
    if (next_deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - now).count();
      timeout = static_cast<int>(std::max<int64_t>(left + 1, 0));
    }
    if (poll(fds.data(), fds.size(), timeout) == -1 && errno != EINTR) return;
    if (stop_.load()) return;

    // Replies first, so that a connection may read its next request in
    // this very pass.
    if (fds[0].revents != 0) {
      uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
      std::vector<Pending> replies;
      {
        MutexLock lock(&mutex_);
        replies.swap(replies_);
      }
      for (Pending& reply : replies) {
        const auto it = std::find_if(conns.begin(), conns.end(),
                                     [&](const auto& c) { return c->id == reply.id; });
        if (it == conns.end()) continue;  // the peer went away meanwhile
        Connection& c = **it;
        std::memcpy(c.out, reply.body.data(), kDatagramSize);
        c.out_left = kDatagramSize;
        c.in_flight = false;
        c.deadline = Clock::now() + stall_;
      }
    }

    const auto after = Clock::now();
    for (std::size_t i = conns.size(); i-- > 0;) {
      Connection& c = *conns[i];
      const short events = i + 2 < fds.size() && fds[i + 2].fd == c.fd ? fds[i + 2].revents : 0;
      bool ok = true;
      if (c.out_left > 0) {
        ok = WriteSome(c.fd, c.out, &c.out_left);
        if (ok && c.out_left == 0) c.deadline = Clock::time_point::max();
      } else if (!c.in_flight && (events & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::size_t got = 0;
        ok = ReadSome(c.fd, c.in + c.have, kDatagramSize - c.have, &got);
        if (ok && got > 0) {
          if (c.have == 0) c.deadline = after + stall_;
          c.have += got;
          if (c.have == kDatagramSize) take_request(c);
        }
      } else if (c.in_flight && (events & (POLLHUP | POLLERR)) != 0) {
        ok = false;  // gone before its reply: the reply will find nobody
      }
      if (!ok) {
        close_at(i);
      } else if (after >= c.deadline) {
        stalled_.fetch_add(1);
        close_at(i);
      }
    }

    if ((fds[1].revents & POLLIN) == 0) continue;
    // A bounded number a pass: a peer that keeps connecting must not keep
    // the thread from the connections it serves.
    for (int accepted = 0; accepted < kAcceptsPerPass; ++accepted) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          resting_until = Clock::now() + kAcceptRest;
        break;
      }
      // Over a bound the peer is refused at once rather than left hanging
      // in the backlog.
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      socklen_t length = sizeof c->peer;
      if (conns.size() >= kStreamConnections ||
          getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c->peer, &length) != 0 ||
          per_user[c->peer.uid] >= kStreamConnectionsPerUser) {
        if (per_user.count(c->peer.uid) != 0 && per_user[c->peer.uid] == 0)
          per_user.erase(c->peer.uid);
        refused_.fetch_add(1);
        close(fd);
        continue;
      }
      c->id = next_id++;
      ++per_user[c->peer.uid];
      conns.push_back(std::move(c));
      open_.store(conns.size());
    }
  }
}

int CreateStreamSocket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  unlink(kStreamSocketPath);
  if (BindForEveryone(fd, kStreamSocketPath) == -1 || listen(fd, SOMAXCONN) == -1) {
    const int failure = errno;
    close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

}  // namespace korvelin
