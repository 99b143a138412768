// One request and its reply over either of the daemon's sockets, the
// choice of socket for a client that names none, and the random source.
//
// Every exchange uses a fresh socket. It first connects a stream socket:
// when that succeeds the daemon's socket is its stream socket, and the
// connection carries the 1024-byte request and the 1024-byte reply; when
// the kernel refuses it as the wrong type the socket is a datagram socket.
// The datagram exchange binds its socket to an abstract address that the
// kernel chooses (short enough for the daemon's reply address) and connects
// it to the daemon's socket: the kernel then delivers only the daemon's
// datagrams to it, and a reply that comes too late can never reach a later
// request. Either socket is closed when the exchange ends.
//
// Threading: reentrant; exchanges of different threads run independently.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvelin::client {

// Which of the daemon's sockets carried an exchange.
enum class Endpoint { kStream, kDatagram };

// Sends `length` (at most 1024) bytes of `request` to the daemon's socket
// at `socket_path` and waits up to `timeout_ms` milliseconds (-1: without
// limit) for a reply of exactly 1024 bytes, written to `reply` (1024
// bytes). Over a stream socket the request goes out zero-padded to 1024
// bytes, as the daemon pads a short datagram. Returns KORVELIN_OK and, when
// `endpoint` is not null, the kind of socket in *endpoint; or
// KORVELIN_E_NO_DAEMON (no socket at the path, or nobody bound to it),
// KORVELIN_E_PERMISSION, KORVELIN_E_TIMEOUT, KORVELIN_E_BAD_REPLY (a reply
// of another size, or a stream that ends before its 1024 bytes),
// KORVELIN_E_ARGUMENT (a path that no socket address holds, a request over
// 1024 bytes) or KORVELIN_E_SYSTEM (errno tells the failed call).
int Exchange(const char* socket_path, const uint8_t* request, std::size_t length, uint8_t* reply,
             int timeout_ms, Endpoint* endpoint = nullptr);

// The daemon's socket for a client that names none: `from_environment`
// (the value of KORVELIN_DAEMON, null when unset) when it is not empty;
// otherwise `stream_path` when stat() finds a socket there; otherwise
// `datagram_path`. Returns one of the three pointers.
const char* ChooseSocket(const char* from_environment, const char* stream_path,
                         const char* datagram_path);

// ChooseSocket() for this process: its KORVELIN_DAEMON and the daemon's own
// socket paths. The result may point into the environment: copy it before
// the environment changes.
const char* DefaultSocket();

// Fills `length` bytes from the system's random source. KORVELIN_OK or
// KORVELIN_E_RANDOM.
int FillRandom(uint8_t* bytes, std::size_t length);

}  // namespace korvelin::client
