// Building blocks of the tagged-pair frames (data, opening and credential
// frames): filler bytes, the block-edge rule, the position rules and the
// extension of a frame after its closing pair. Every function draws from the
// operation's masking generator in the order the frame layouts depend on, so
// callers must call them exactly in frame order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key/link/link.h"

namespace korvelin {

// Longest opening or credential frame, extension included.
inline constexpr std::size_t kMaxTaggedFrame = 32;

// A filler byte always has bit 2 set, which no tag byte has.
inline uint8_t FillerByte(KeyContext* ctx) {
  return static_cast<uint8_t>(VUZARandom(ctx, 256) | 4);
}

// A tag never takes the last byte of a block, so a tag and its data byte
// always travel in the same block.
inline std::size_t SkipBlockEdge(std::size_t position) {
  return position % kBlockSize == kBlockSize - 1 ? position + 1 : position;
}

inline std::size_t RandomStep(KeyContext* ctx, std::size_t previous) {
  return SkipBlockEdge(previous + VUZARandom(ctx, 3) + 2);
}

inline std::size_t NextStep(std::size_t previous) {
  return SkipBlockEdge(previous + 2);
}

// The closing pair lands near the end of the frame while there is room;
// otherwise it follows directly and the frame may have to grow.
inline std::size_t ClosingStep(KeyContext* ctx, std::size_t previous, std::size_t length) {
  if (length - previous > 6) return SkipBlockEdge(VUZARandom(ctx, 4) + length - 5);
  return NextStep(previous);
}

// Grows the frame to the end of the block holding the closing pair's data
// byte when that byte lies beyond the current length, and fills the new tail.
inline void ExtendAfterClosing(KeyContext* ctx, uint8_t* frame, std::size_t closing,
                               std::size_t* length) {
  if (closing + 1 < *length) return;
  *length = ((closing + 1) & ~(kBlockSize - 1)) + kBlockSize;
  for (std::size_t i = closing + 2; i < *length; ++i) frame[i] = FillerByte(ctx);
}

// Credential frames of 24 or 32 bytes.
inline std::size_t LongCredentialLength(KeyContext* ctx) {
  return ((VUZARandom(ctx, 10) + 20u) & ~7u) + 8;
}

inline void BaseFill(KeyContext* ctx, uint8_t* frame, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) frame[i] = FillerByte(ctx);
}

// Tag bytes: each draws one random byte of which only some bits survive.
inline uint8_t SerialTag(KeyContext* ctx, uint8_t number) {
  return static_cast<uint8_t>((VUZARandom(ctx, 256) & 0x8B) | (number << 4));
}
inline uint8_t HostTag(KeyContext* ctx) {
  return static_cast<uint8_t>((VUZARandom(ctx, 256) & 0x88) | 0x23);
}
inline uint8_t CredentialTag(KeyContext* ctx, uint8_t value) {
  return static_cast<uint8_t>((VUZARandom(ctx, 256) & 0x80) | value);
}

inline void PutPair(uint8_t* frame, std::size_t position, uint8_t tag, uint8_t data) {
  frame[position] = tag;
  frame[position + 1] = data;
}

}  // namespace korvelin
