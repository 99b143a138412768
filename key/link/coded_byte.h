// Coded bytes of command frames and replies: a payload nibble, a 3-bit kind
// and a random bit, XORed with a fixed byte and rotated by the operation's
// rotation count. Internal to the link protocol; no state.
#pragma once

#include <cstdint>

namespace korvelin {

inline uint8_t Rotl8(uint8_t value, unsigned count) {
  count &= 7;
  if (count == 0) return value;
  return static_cast<uint8_t>((value << count) | (value >> (8 - count)));
}

inline uint8_t Rotr8(uint8_t value, unsigned count) {
  return Rotl8(value, (8 - (count & 7)) & 7);
}

inline constexpr uint8_t kCodedByteXor = 0x4E;

inline uint8_t ComposeCodedByte(uint8_t payload, uint8_t kind, uint8_t random_bit) {
  return static_cast<uint8_t>(((payload & 0x0F) << 4) | ((kind & 7) << 1) | (random_bit & 1));
}

// What goes on the wire for a composed byte.
inline uint8_t WireCodedByte(uint8_t composed, uint8_t rotation) {
  return Rotl8(composed ^ kCodedByteXor, rotation);
}

struct CodedByte {
  uint8_t kind;     // 0..7
  uint8_t payload;  // 0..15
};

inline CodedByte ReadCodedByte(uint8_t wire, uint8_t rotation) {
  const uint8_t composed = Rotr8(wire, rotation) ^ kCodedByteXor;
  return CodedByte{static_cast<uint8_t>((composed >> 1) & 7), static_cast<uint8_t>(composed >> 4)};
}

}  // namespace korvelin
