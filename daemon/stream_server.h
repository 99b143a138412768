// The stream endpoint: requests over a Unix stream socket, for clients that
// a datagram reply cannot reach (a container's own namespaces) or that come
// through a stream forward (ssh -L).
//
// A connection carries any number of requests, each exactly the 1024 bytes
// of a request datagram, and gets for each exactly the 1024 bytes its
// datagram would get, in order. The user is the connection's SO_PEERCRED
// uid, taken at accept. The same path serves them as datagrams (the
// scheduler, the throttle, the answers), through the `submit` function the
// owner gives; a request's reply comes back through Reply.
//
// What one peer can hold is bounded: kStreamConnections in all and
// kStreamConnectionsPerUser of one user; one request in flight per
// connection (the next is not read before its reply has been written), so
// a connection costs the scheduler at most one waiting request. A
// connection that has sent part of a request and stops, or that does not
// take its reply, is closed after kStreamStall; descriptors passed over a
// connection are closed on receipt. One thread of its own serves all
// connections without blocking: no peer ever holds the main loop, the key
// worker or the key.
//
// Threading: Start and the destructor on the owner's thread; Reply and
// Counts from any thread; `submit` is called on the serving thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "key/sync/mutex.h"
#include "key/viviro.h"

namespace korvelin {

inline constexpr std::size_t kStreamConnections = 256;
inline constexpr std::size_t kStreamConnectionsPerUser = 16;
inline constexpr auto kStreamStall = std::chrono::seconds(10);

struct StreamCounts {
  uint64_t connections = 0;  // open now
  uint64_t refused = 0;      // over a bound, since start
  uint64_t stalled = 0;      // closed for a stalled record or reply
};

class StreamServer {
 public:
  // Takes one received request; dg->stream_id names its connection.
  using Submit = std::function<void(std::unique_ptr<ServiceDatagram> dg)>;

  StreamServer() = default;
  ~StreamServer();  // stops the thread and closes every connection
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Serves `listen_fd`, a listening stream socket, which the server owns
  // from now on. `stall` is kStreamStall but for tests. 0, or -1 with errno.
  int Start(int listen_fd, Submit submit,
            std::chrono::milliseconds stall = std::chrono::milliseconds(kStreamStall));

  // The reply (kDatagramSize bytes) to the request in flight on connection
  // `id`; dropped when that connection has gone.
  void Reply(uint64_t id, const uint8_t* body) EXCLUDES(mutex_);

  StreamCounts Counts() const;

 private:
  struct Connection;
  struct Pending {
    uint64_t id;
    std::vector<uint8_t> body;
  };
  void Serve();

  Submit submit_;
  std::chrono::milliseconds stall_{};
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: replies waiting, or the end
  std::atomic<bool> stop_{false};
  std::thread thread_;

  Mutex mutex_;
  std::vector<Pending> replies_ GUARDED_BY(mutex_);

  std::atomic<uint64_t> open_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> stalled_{0};
};

// Creates the stream socket at kStreamSocketPath, mode 0777 like the
// request socket, replacing a socket file left by an earlier run, listening.
// The socket, or -1 with errno set.
int CreateStreamSocket();

}  // namespace korvelin
