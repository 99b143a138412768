// The control protocol: one command per line on a Unix stream socket, one
// reply line per command ("ok", "ok <details>" or "error <reason>").
//
//   plug serial=N,model=M[,bcd=0xHHHH][,mem=FILE]   attach a simulated key
//   plug-external socket=PATH[,bcd=0xHHHH]          attach an external key
//   unplug KEY                                      detach a key
//   fail KEY N [out|in|id|any]       the key's next N such transfers fail
//   stall KEY N [out|in|id|any]      the key does not answer its next N such
//                                    transfers (the host's timeout expires)
//   short-id KEY N                   the next N identity answers carry 7 bytes
//   open-fail KEY on|off             opening the key's device fails while on
//   latency KEY US                   each transfer of the key completes US
//                                    microseconds after it is submitted
//   list                             "ok" and the attached keys
//   quit                             end the run
//
// KEY is a serial number (the first attached key with it) or #ID, the key's
// id as `plug` and `list` show it.
//
// Parsing is pure; the server runs on keysim's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/keysim/emulated_bus.h"
#include "sim/keysim/options.h"

namespace korvelin::keysim {

struct KeySelector {
  bool by_id = false;
  int id = 0;           // by_id
  uint32_t serial = 0;  // !by_id
};

struct ControlCommand {
  enum class Verb { kPlug, kPlugExternal, kUnplug, kFault, kOpenFailure, kLatency, kList, kQuit };
  Verb verb = Verb::kList;
  KeyOption key_option;  // kPlug, kPlugExternal
  KeySelector key;
  FaultKind fault = FaultKind::kFail;
  TransferFilter filter = TransferFilter::kAny;
  int count = 0;
  bool on = false;
  int64_t latency_us = 0;  // kLatency
};

// 0 on success, else non-zero with a reason.
int ParseControlCommand(std::string_view line, ControlCommand* command, std::string* error);

// The listening socket and its connections. Owns every descriptor.
class ControlServer {
 public:
  // Binds and listens at `path` (a stale socket there is replaced). Null with
  // a reason on failure.
  static std::unique_ptr<ControlServer> Open(const std::string& path, std::string* error);
  ~ControlServer();  // closes everything and removes the socket file
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Descriptors to poll for input: the listener first, then connections.
  std::vector<int> PollFds() const;
  // Accepts a connection (listener readable) or reads from one. Complete
  // lines are appended to `lines` as (connection fd, line).
  void OnReadable(int fd, std::vector<std::pair<int, std::string>>* lines);
  // Writes one reply line to a connection; a connection that cannot take it
  // is dropped.
  void Reply(int fd, const std::string& line);

 private:
  ControlServer(std::string path, int fd) : path_(std::move(path)), listen_fd_(fd) {}
  void Drop(int fd);

  struct Connection {
    int fd;
    std::string pending;
  };
  std::string path_;
  int listen_fd_;
  std::vector<Connection> connections_;
};

}  // namespace korvelin::keysim
