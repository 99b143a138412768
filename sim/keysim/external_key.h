// A key whose behaviour runs in another process, reached over a Unix stream
// socket. For each of the key's control transfers keysim writes 9 bytes: the
// request type ('O', 'I' or 'S') and 8 bytes (the OUT data, zeros
// otherwise). The key process answers 9 bytes: a status (0 all 8 bytes
// transferred, 1 the transfer fails, 2 only 7 bytes transferred) and 8 data
// bytes (IN or descriptor data; ignored for 'O'). Answers come in request
// order. When the key process closes the connection the key is unplugged.
//
// Threading: Exchange runs on the bus's ioctl thread under the bus lock and
// only writes; ReadAnswers runs on the main thread and only reads. The
// socket is owned by this object and closed with it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sim/keysim/key_backend.h"

namespace korvelin::keysim {

class ExternalKey : public KeyBackend {
 public:
  // Connects to `socket_path`. Null with a reason in `error` on failure.
  static std::unique_ptr<ExternalKey> Connect(const std::string& socket_path, std::string* error);
  ~ExternalKey() override;
  ExternalKey(const ExternalKey&) = delete;
  ExternalKey& operator=(const ExternalKey&) = delete;

  std::optional<BlockAnswer> Exchange(BlockKind kind, const std::array<uint8_t, 8>& out) override;
  uint32_t serial() const override { return 0; }
  // Closes the connection, which tells the key process that it is unplugged.
  int Detached(std::string* error) override;

  // The socket, for the main loop to poll for answers and hang-up; -1 once
  // detached.
  int fd() const { return fd_; }

  // Reads what has arrived and appends the complete answers. Returns false
  // when the key process closed the connection or broke the protocol, which
  // unplugs the key.
  bool ReadAnswers(std::vector<BlockAnswer>* answers);

 private:
  explicit ExternalKey(int fd) : fd_(fd) {}

  int fd_;
  std::vector<uint8_t> partial_;  // bytes of an answer not yet complete
};

}  // namespace korvelin::keysim
