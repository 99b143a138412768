// C++ layer of libkorvelin: an owning handle around korvelin_client and
// span-based calls. Every call forwards to the C API of korvelin.h and
// returns its result code unchanged (0 success, 20022 no key served the
// request, -1 kind refused, KORVELIN_E_* the library's own failures); nothing
// here throws (LastCause() only as std::string does, when memory runs out).
//
// Threading: as the C API. One Client may be used from several threads at
// once; moving or destroying it must not race with calls on it.
#pragma once

// std::span and designated initialisers: C programs include korvelin.h
// instead, which needs only C99.
#if __cplusplus < 202002L
#error "korvelin.hpp needs C++20 (-std=c++20); C and older C++ code can include korvelin.h"
#endif

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "korvelin.h"

namespace korvelin {

using Key = korvelin_key;
using Request = korvelin_request;
using Output = std::array<uint8_t, KORVELIN_OUTPUT_SIZE>;

// Why the daemon answered 20022 (see korvelin_last_cause()).
struct Cause {
  std::string cause;  // stable identifier, e.g. "refused"
  std::string text;   // the daemon's sentence
};

// Text of a result code.
inline const char* ResultText(int result) {
  return korvelin_strerror(result);
}

// Why the daemon's checks would refuse operation `op_code` of `length` bytes
// at `addr` for `key` (korvelin_request_problem()); empty when they would
// take it. Only serial and model of `key` are used.
inline std::optional<std::string> RequestProblem(uint8_t op_code, const Key& key, uint16_t addr,
                                                 size_t length) {
  char why[128];
  if (korvelin_request_problem(op_code, key.serial, key.model, addr, length, why, sizeof why) ==
      KORVELIN_OK) {
    return std::nullopt;
  }
  return std::string(why);
}

class Client {
 public:
  // An empty client; Open() fills it.
  Client() = default;

  // Opens a client for the daemon at `socket_path`, its stream or its
  // datagram socket (null: as korvelin_open() chooses: KORVELIN_DAEMON, else
  // the stream socket when there, else the datagram socket).
  // KORVELIN_OK, or the C API's failure; the client stays empty then.
  int Open(const char* socket_path = nullptr) {
    korvelin_client* raw = nullptr;
    const int result = korvelin_open(&raw, socket_path);
    if (result == KORVELIN_OK) handle_.reset(raw);
    return result;
  }

  bool is_open() const { return handle_ != nullptr; }
  // The C handle, for calls not wrapped here; still owned by this object.
  korvelin_client* get() const { return handle_.get(); }

  int SetTimeout(int timeout_ms) { return korvelin_set_timeout(get(), timeout_ms); }
  int SetEnvelopeKey(std::span<const uint8_t, KORVELIN_ENVELOPE_KEY_SIZE> key) {
    return korvelin_set_envelope_key(get(), key.data());
  }
  int SetEnvelopeKeyFile(const char* path = nullptr) {
    return korvelin_set_envelope_key_file(get(), path);
  }
  int SetPlain() { return korvelin_set_plain(get()); }

  // Any operation; `output` receives the whole output area.
  int Run(const Request& request, Output* output) {
    return korvelin_run(get(), &request, output->data());
  }

  // Why this thread's most recent request on this client was answered with
  // 20022, when the daemon's status socket told; empty otherwise.
  std::optional<Cause> LastCause() const {
    korvelin_cause raw{};
    if (korvelin_last_cause(get(), &raw) != KORVELIN_OK || raw.cause[0] == '\0') {
      return std::nullopt;
    }
    return Cause{raw.cause, raw.text};
  }

  int Check(const Key& key) { return korvelin_check(get(), &key); }

  // Reads out.size() bytes (1..255); `upper` selects operation 13.
  int Read(const Key& key, uint16_t addr, std::span<uint8_t> out, bool upper = false) {
    return upper ? korvelin_read_upper(get(), &key, addr, out.data(), out.size())
                 : korvelin_read(get(), &key, addr, out.data(), out.size());
  }

  // Writes data.size() bytes (1..256); `upper` selects operation 14.
  int Write(const Key& key, uint16_t addr, std::span<const uint8_t> data, bool upper = false) {
    return upper ? korvelin_write_upper(get(), &key, addr, data.data(), data.size())
                 : korvelin_write(get(), &key, addr, data.data(), data.size());
  }

  int Compute(const Key& key, std::span<const uint8_t> input, uint32_t* answer) {
    return korvelin_compute(get(), &key, input.data(), input.size(), answer);
  }

  int HostQuery(const Key& key, std::span<uint8_t, 16> out) {
    return korvelin_host_query(get(), &key, out.data());
  }
  int HostCheck(const Key& key, std::span<const uint8_t, 16> data) {
    return korvelin_host_check(get(), &key, data.data());
  }
  int HostCall(const Key& key, std::span<const uint8_t, 2> subcode, std::span<const uint8_t> input,
               std::span<uint8_t> out) {
    return korvelin_host_call(get(), &key, subcode.data(), input.data(), input.size(), out.data(),
                              out.size());
  }
  int HostCompute(const Key& key, std::span<const uint8_t, 16> data, std::span<uint8_t, 4> out) {
    return korvelin_host_compute(get(), &key, data.data(), out.data());
  }

 private:
  struct Closer {
    void operator()(korvelin_client* client) const { korvelin_close(client); }
  };
  std::unique_ptr<korvelin_client, Closer> handle_;
};

}  // namespace korvelin
