// Test helper: a stand-in for the key service daemon on a socket in a
// temporary directory, its datagram socket (u.daemon) or its stream socket
// (u.stream). It decodes requests with the daemon's own codecs
// (DecodeInParam, OpenRequestBlock, ReadInRecord), lets the test act as the
// key, and answers the way the dispatcher does (EncodeOutParam,
// WriteOutRecordSuccess, SealReplyBlock), or in whatever broken way
// a test asks for.
//
// On the stream socket it serves one connection at a time, each request of
// it in turn: it reads the request's 1024 bytes and writes the answer's
// bytes. A stream has no lengths, so an answer of any other size than 1024
// bytes ends the connection after it, the way a client can tell it short.
//
// Threading: one serving thread, started by the constructor and joined by the
// destructor. Requests() may be called from the test thread at any time.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "key/protocol/envelope.h"
#include "key/protocol/wire_format.h"
#include "key/sync/mutex.h"
#include "key/wire.h"

namespace korvelin::fake {

using Body = std::array<uint8_t, kDatagramSize>;

// The envelope key that the fake daemon uses.
inline constexpr std::array<uint8_t, 16> kFakeDaemonKey = {
    0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

// What the test does as the key: sees the decoded parameters, writes the
// output area, returns 0 for success or non-zero for a failed operation.
using KeyAction = std::function<int(const KeyParam& param, uint8_t* output)>;

// How the fake daemon answers one request.
struct Answer {
  bool send = true;
  Body body{};
  std::size_t length = kDatagramSize;
  std::chrono::milliseconds delay{0};
  // When not empty, sent instead of `body` and `length`: a datagram of any
  // size, longer ones included.
  std::vector<uint8_t> raw;
};

// The dispatcher's answer to `request` with `action` as the key.
inline Answer AnswerLikeTheDaemon(const Body& request, const KeyAction& action) {
  Answer answer;
  answer.body = request;
  const int32_t kind = static_cast<int32_t>(LoadLe32(request.data()));
  uint8_t* block = answer.body.data() + kRequestBlockOffset;
  int result = kResultNoKey;
  if (kind == kPlainRequestKind) {
    KeyParam param{};
    DecodeInParam(block, &param);
    std::array<uint8_t, kPlainBlockSize> copy;
    std::memcpy(copy.data(), block, copy.size());
    if (action(param, copy.data() + kPlainOutputOffset) == 0) {
      StoreLe32(copy.data() + kPlainResultOffset, 0);
      EncodeOutParam(copy.data(), copy.data() + kPlainReplyOffset,
                     copy.data() + kPlainOutputOffset);
      std::memcpy(block, copy.data(), copy.size());
      result = 0;
    }
  } else if (kind == kEnvelopeRequestKind) {
    std::array<uint8_t, kRecordSize> in{};
    EnvelopeState state{};
    if (OpenRequestBlock(kFakeDaemonKey.data(), block, in.data(), &state) == 0) {
      KeyParam param{};
      ReadInRecord(in.data(), &param);
      std::array<uint8_t, kRecordSize> out{};
      if (action(param, out.data() + kOutRecordOutputOffset) == 0) {
        WriteOutRecordSuccess(param.OpCode, out.data());
        SealReplyBlock(state.Key, state.Nonce, out.data(), block + kEnvelopeReplyOffset);
        result = 0;
      }
    }
  } else {
    result = kResultUnknownKind;
  }
  StoreLe32(answer.body.data(), static_cast<uint32_t>(result));
  return answer;
}

// Which of the daemon's sockets a fake daemon serves.
enum class Endpoint { kDatagram, kStream };

inline const char* EndpointName(Endpoint endpoint) {
  return endpoint == Endpoint::kStream ? "Stream" : "Datagram";
}

class FakeDaemon {
 public:
  using Handler = std::function<Answer(const Body& request)>;

  explicit FakeDaemon(Handler handler, Endpoint endpoint = Endpoint::kDatagram)
      : handler_(std::move(handler)) {
    std::string pattern = "/tmp/kvfake_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    const bool stream = endpoint == Endpoint::kStream;
    path_ = dir_ + (stream ? "/u.stream" : "/u.daemon");
    fd_ = socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (stream && listen(fd_, 64) != 0) return;
    thread_ = std::thread([this, stream] { stream ? ServeStream() : Serve(); });
  }

  ~FakeDaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const char* path() const { return path_.c_str(); }
  // Where the daemon's status socket would be: beside the request socket.
  std::string status_path() const { return dir_ + "/status"; }
  bool ok() const { return thread_.joinable(); }

  std::vector<Body> Requests() {
    MutexLock lock(&mutex_);
    return requests_;
  }

  // Errors of forged sends made through SendFrom() (errno values).
  std::vector<int> ForgeryErrors() {
    MutexLock lock(&mutex_);
    return forgery_errors_;
  }

  // When set, each request is first answered from another socket, the way a
  // process other than the daemon would try to slip in a reply. Datagrams
  // only: a stream connection has no room for a stranger.
  void set_forge_first(bool forge) { forge_first_ = forge; }

  // Stream: reads each request and writes each answer `bytes` at a time,
  // with a pause between the pieces, so that the client sees them come in
  // one by one. 0: all at once.
  void set_piece_size(std::size_t bytes) { piece_size_ = bytes; }

  // Stream: the connections accepted so far.
  int connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      Body request{};
      sockaddr_un sender{};
      socklen_t sender_length = sizeof sender;
      const ssize_t n = recvfrom(fd_, request.data(), request.size(), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_length);
      if (n < 0) continue;
      {
        MutexLock lock(&mutex_);
        requests_.push_back(request);
      }
      if (forge_first_) Forge(request, sender, sender_length);
      const Answer answer = handler_(request);
      if (!answer.send) continue;
      std::this_thread::sleep_for(answer.delay);
      const uint8_t* bytes = answer.raw.empty() ? answer.body.data() : answer.raw.data();
      const std::size_t length = answer.raw.empty() ? answer.length : answer.raw.size();
      sendto(fd_, bytes, length, 0, reinterpret_cast<sockaddr*>(&sender), sender_length);
    }
  }

  void ServeStream() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++connections_;
      ServeConnection(connection);
      close(connection);
    }
  }

  // Answers the connection's requests in order until the client closes it.
  void ServeConnection(int connection) {
    for (;;) {
      Body request{};
      if (!ReadRequest(connection, &request)) return;
      {
        MutexLock lock(&mutex_);
        requests_.push_back(request);
      }
      const Answer answer = handler_(request);
      if (!answer.send) continue;
      std::this_thread::sleep_for(answer.delay);
      const uint8_t* bytes = answer.raw.empty() ? answer.body.data() : answer.raw.data();
      const std::size_t length = answer.raw.empty() ? answer.length : answer.raw.size();
      if (!WriteAnswer(connection, bytes, length) || length != kDatagramSize) return;
    }
  }

  // False when the client closed the connection (or the fake stops) first.
  bool ReadRequest(int connection, Body* request) {
    std::size_t got = 0;
    while (got < request->size()) {
      if (stop_) return false;
      pollfd p{connection, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const std::size_t piece = piece_size_;
      const std::size_t left = request->size() - got;
      const ssize_t n =
          recv(connection, request->data() + got, piece == 0 ? left : std::min(piece, left), 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool WriteAnswer(int connection, const uint8_t* bytes, std::size_t length) {
    std::size_t sent = 0;
    while (sent < length) {
      const std::size_t piece_size = piece_size_;
      const std::size_t piece =
          piece_size == 0 ? length - sent : std::min(piece_size, length - sent);
      // A client that gave up has closed its end: no SIGPIPE for that.
      const ssize_t n = send(connection, bytes + sent, piece, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
      if (piece_size != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void Forge(const Body& request, const sockaddr_un& sender, socklen_t sender_length) {
    const int forger = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Body forged = request;
    StoreLe32(forged.data(), 0);
    int error = 0;
    if (sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&sender),
               sender_length) < 0) {
      error = errno;
    }
    close(forger);
    MutexLock lock(&mutex_);
    forgery_errors_.push_back(error);
  }

  Handler handler_;
  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> forge_first_{false};
  std::atomic<std::size_t> piece_size_{0};
  std::atomic<int> connections_{0};
  Mutex mutex_;
  std::vector<Body> requests_ GUARDED_BY(mutex_);
  std::vector<int> forgery_errors_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace korvelin::fake
