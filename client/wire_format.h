// Byte layout of the request datagram, as the client library builds and
// reads it. Every field is read and written byte by byte, little-endian,
// with the helpers of key/wire.h that the daemon uses too.
// README.md of this directory gives the same layout for other languages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key/wire.h"

namespace korvelin::client {

// Datagram body: request kind (request) or result (reply) in bytes 0..3, the
// request block from byte 4. Requests and replies are 1024 bytes long.
inline constexpr std::size_t kBodySize = 1024;
inline constexpr std::size_t kBlockOffset = 4;
inline constexpr int32_t kPlainKind = 16;
inline constexpr int32_t kEnvelopeKind = 17;

}  // namespace korvelin::client
