/*
 * Builds and sends the opening frame. It fills 16 or 24 bytes with filler that avoids the second
 * marker and the rejected value, then places the two markers and the RotKey. It adds serial-offset
 * pairs, masks every byte after byte 0 with the XOR chain and sends the frame block by block. The
 * random draws happen in a fixed order, so the same seed always gives the same frame.
 */
#include <cstring>

#include "key/link/link.h"
#include "key/link/tagged_frame.h"

namespace korvelin {
namespace {

constexpr uint8_t kFirstMarker = 0xAA;
constexpr uint8_t kSecondMarker = 0x55;
constexpr uint8_t kRejectedFiller = 0x3C;

// The key finds the markers by scanning, so no filler may look like one.
uint8_t OpeningFiller(KeyContext* ctx) {
  uint8_t b;
  do {
    b = FillerByte(ctx);
  } while (b == kSecondMarker || b == kRejectedFiller);
  return b;
}

}  // namespace

int SendBeginCodeandSerial(KeyContext* ctx) {
  const KeyParam& param = *ctx->Param;
  const uint32_t offset = param.Serial - kSerialBase;  // wraps below the base

  uint8_t frame[kMaxTaggedFrame];
  std::memset(frame, 0, sizeof frame);
  // A draw of 0..6 plus 10 gives 10..16; clearing the low three bits and adding 8 gives 16 or 24.
  // A draw of 5 gives 15, then 8, then 16; a draw of 6 gives 16, then 16, then 24.
  std::size_t length = ((VUZARandom(ctx, 7) + 10u) & ~7u) + 8;
  for (std::size_t i = 0; i < length; ++i) frame[i] = OpeningFiller(ctx);

  // Byte 0 travels in the clear and seeds the chain for everything after it.
  ctx->XorKey = NextXorKey(frame[0]);

  // The first marker lands at index 1..3, never at the clear byte 0.
  const std::size_t first_marker = VUZARandom(ctx, 3) + 1u;
  frame[first_marker] = kFirstMarker;
  const std::size_t second_marker = SkipBlockEdge(first_marker + VUZARandom(ctx, 3) + 1);
  frame[second_marker] = kSecondMarker;
  // RotKey goes in the byte after the second marker; RotationCount derives from it the rotation
  // used for command bytes and replies.
  ctx->RotKey = static_cast<uint8_t>(VUZARandom(ctx, 256));
  frame[second_marker + 1] = ctx->RotKey;

  std::size_t p = RandomStep(ctx, second_marker);
  PutPair(frame, p, SerialTag(ctx, 0), static_cast<uint8_t>(offset));
  // Newer keys send three pairs: the low and middle offset bytes, then the offset's bits 16..19
  // with the model's low nibble on top. Older keys send two pairs: the low and high bytes.
  if (IsNewerKey(param.Serial)) {
    p = RandomStep(ctx, p);
    PutPair(frame, p, SerialTag(ctx, 2), static_cast<uint8_t>(offset >> 8));
    p = ClosingStep(ctx, p, length);
    PutPair(frame, p, SerialTag(ctx, 3),
            static_cast<uint8_t>(((offset >> 16) & 0x0F) | ((param.Model & 0x0F) << 4)));
  } else {
    p = ClosingStep(ctx, p, length);
    PutPair(frame, p, SerialTag(ctx, 1), static_cast<uint8_t>(offset >> 8));
  }
  ExtendAfterClosing(ctx, frame, p, &length);

  // Masking starts at 1 because byte 0 travels in the clear.
  XorChainFrame(ctx, frame, 1, length);
  return SendFrameBlocks(ctx, frame, length);
}

}  // namespace korvelin
