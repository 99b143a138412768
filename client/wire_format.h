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

// Plain block (kind 16): the scrambled request image and the reply part.
namespace plain {
inline constexpr std::size_t kBlockSize = 544;
inline constexpr std::size_t kHead0 = 0;
inline constexpr std::size_t kHead1 = 1;
inline constexpr std::size_t kOpCode = 2;
inline constexpr std::size_t kModel = 3;
inline constexpr std::size_t kSerial = 4;
inline constexpr std::size_t kSeed = 8;
inline constexpr std::size_t kAddr = 12;
inline constexpr std::size_t kBytes = 14;
inline constexpr std::size_t kData = 16;
inline constexpr std::size_t kPassword = 272;
inline constexpr std::size_t kHostId = 276;
inline constexpr std::size_t kImageSize = 280;
inline constexpr std::size_t kReplyEcho = 280;  // copies of bytes 0..2
inline constexpr std::size_t kResult = 284;
inline constexpr std::size_t kOutput = 288;
inline constexpr uint32_t kMaskConstant = 0x74666557;
}  // namespace plain

}  // namespace korvelin::client
