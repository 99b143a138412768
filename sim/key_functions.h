// What the simulated key computes: its memory's initial pattern, the keyed
// 32-bit digest of operations 4 and 64, the 8-byte window transform of
// operations 15 and 16, and the sub-codes of operation 62. Public so that
// tests can state the answers they expect.
//
// Pure functions; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvelin::sim {

// Content of memory cell `address` before any write or load.
uint8_t MemoryPattern(uint16_t address);

// FNV-1a over `bytes`, started from a basis mixed with `serial` and `salt`,
// then finalised so that every input bit reaches every output bit.
uint32_t KeyDigest(uint32_t serial, uint8_t salt, const uint8_t* bytes, std::size_t count);

// Operation 15 (forward) and 16 (inverse): out[i] = rotl8(in[i] ^ w[i] ^
// s[i mod 3], 1 + i mod 7) for 15, where w is the 8-byte window of memory
// and s the serial number's low three bytes; 16 undoes 15 for the same
// window bytes.
void WindowTransform(bool inverse, uint32_t serial, const uint8_t* window, const uint8_t* in,
                     uint8_t* out);

// Sub-codes of operation 62. `select` is the first sub-code byte, `parameter`
// the second:
//   1 echo:   out[i] = in[i], 0 past the input
//   2 xor:    out[i] = in[i mod InLen] ^ parameter (parameter when no input)
//   3 sum:    out[0..1] = (sum of the input + parameter) mod 65536, little-
//             endian, the rest 0
//   4 digest: out[i] = byte (i mod 4) of KeyDigest(serial, parameter, in)
//   others:   every output byte 0
inline constexpr uint8_t kSubCodeEcho = 1;
inline constexpr uint8_t kSubCodeXor = 2;
inline constexpr uint8_t kSubCodeSum = 3;
inline constexpr uint8_t kSubCodeDigest = 4;
std::vector<uint8_t> SubCodeAnswer(uint32_t serial, uint8_t select, uint8_t parameter,
                                   const std::vector<uint8_t>& in, std::size_t out_len);

}  // namespace korvelin::sim
