// For the tests: a stand-in for the daemon's status socket. Every connection
// gets the document set last and is closed, the way the daemon answers; or
// the server accepts and stays silent, to stand for a daemon that hangs.
//
// Threading: one serving thread, started by the constructor and joined by
// the destructor (which also removes the socket). set_document() and
// set_silent() may be called from the test thread at any time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "key/sync/mutex.h"

namespace korvelin::fake {

// One entry of the document's "failures", as the daemon writes it.
struct FailureEntry {
  double time_unix = 0;  // 0: now
  int64_t uid = 0;
  int kind = 16;
  uint32_t serial = 900000;
  int model = 3;
  int op = 1;
  int stage = 0;
  bool identified = true;  // false: serial, model and op left out
  std::string cause;
  std::string text;
};

inline double NowUnix() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A whole status document with these failures and one attached key,
// 900000 of model 3 (`keys` replaces the key list when not empty), of the
// connecting user's own failures or, with `failures_of` "all", everyone's.
inline std::string StatusDocumentWith(const std::vector<FailureEntry>& failures,
                                      const std::string& keys = "",
                                      const std::string& failures_of = "own") {
  std::string json =
      "{\"version\":\"0.1.0\",\"pid\":4321,\"uid\":995,\"user\":\"korvelin\","
      "\"started_unix\":1765617000,\"keys\":" +
      (keys.empty() ? std::string("[{\"serial\":900000,\"model\":3,\"generation\":\"newer\","
                                  "\"bus\":1,\"address\":2}]")
                    : keys) +
      ",\"silent_keys\":[{\"bus\":1,\"address\":3,\"until_unix\":1765617064.000}],"
      "\"probe\":1,\"requests\":[{\"kind\":16,\"result\":0,\"count\":12},"
      "{\"kind\":16,\"result\":20022,\"count\":3}],"
      "\"queue\":{\"waiting\":0,\"dropped\":2,\"throttled\":1,\"unread_blocked\":0},"
      "\"failures_of\":\"" +
      failures_of + "\",\"failures\":[";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const FailureEntry& f = failures[i];
    char time_text[32];
    std::snprintf(time_text, sizeof time_text, "%.3f", f.time_unix == 0 ? NowUnix() : f.time_unix);
    json += std::string(i == 0 ? "" : ",") + "{\"time_unix\":" + time_text +
            ",\"uid\":" + std::to_string(f.uid) + ",\"kind\":" + std::to_string(f.kind) +
            (f.identified ? ",\"serial\":" + std::to_string(f.serial) + ",\"model\":" +
                                std::to_string(f.model) + ",\"op\":" + std::to_string(f.op)
                          : std::string()) +
            ",\"stage\":" + std::to_string(f.stage) + ",\"cause\":\"" + f.cause + "\",\"text\":\"" +
            f.text + "\"}";
  }
  return json + "]}";
}

class FakeStatusServer {
 public:
  explicit FakeStatusServer(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (listen(fd_, 8) != 0) return;
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeStatusServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int held : held_) close(held);
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }

  FakeStatusServer(const FakeStatusServer&) = delete;
  FakeStatusServer& operator=(const FakeStatusServer&) = delete;

  bool ok() const { return thread_.joinable(); }
  int connections() const { return connections_; }

  void set_document(std::string document) {
    MutexLock lock(&mutex_);
    document_ = std::move(document);
  }
  // While on, connections are accepted and held open without a byte.
  void set_silent(bool silent) { silent_ = silent; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ++connections_;
      if (silent_) {
        held_.push_back(peer);
        continue;
      }
      std::string document;
      {
        MutexLock lock(&mutex_);
        document = document_;
      }
      std::size_t sent = 0;
      while (sent < document.size()) {
        const ssize_t n = send(peer, document.data() + sent, document.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      close(peer);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int> connections_{0};
  Mutex mutex_;
  std::string document_ GUARDED_BY(mutex_);
  std::vector<int> held_;  // silent connections, closed at the end
  std::thread thread_;
};

}  // namespace korvelin::fake
