// One request datagram and its reply over the daemon's Unix datagram socket.
//
// Every exchange uses a fresh socket, bound to an abstract address that the
// kernel chooses (short enough for the daemon's reply address) and connected
// to the daemon's socket: the kernel then delivers only the daemon's
// datagrams to it, and a reply that comes too late can never reach a later
// request. The socket is closed when the exchange ends.
//
// Threading: reentrant; exchanges of different threads run independently.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvelin::client {

// Sends `length` bytes of `request` to the socket at `socket_path` and waits
// up to `timeout_ms` milliseconds (-1: without limit) for a reply of exactly
// 1024 bytes, written to `reply` (1024 bytes). Returns KORVELIN_OK,
// KORVELIN_E_NO_DAEMON (no socket at the path, or nobody bound to it),
// KORVELIN_E_PERMISSION, KORVELIN_E_TIMEOUT, KORVELIN_E_BAD_REPLY (reply of
// another size) or KORVELIN_E_SYSTEM (errno tells the failed call).
int ExchangeDatagram(const char* socket_path, const uint8_t* request, std::size_t length,
                     uint8_t* reply, int timeout_ms);

// Fills `length` bytes from the system's random source. KORVELIN_OK or
// KORVELIN_E_RANDOM.
int FillRandom(uint8_t* bytes, std::size_t length);

}  // namespace korvelin::client
