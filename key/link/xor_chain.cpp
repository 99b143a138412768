#include "key/link/link.h"

namespace korvelin {

uint8_t NextXorKey(uint8_t b) {
  const uint8_t shifted = static_cast<uint8_t>(b - 0x52);
  return static_cast<uint8_t>((shifted << 1) | (shifted >> 7));
}

void XorChainFrame(KeyContext* ctx, uint8_t* frame, std::size_t first, std::size_t end) {
  uint8_t key = ctx->XorKey;
  for (std::size_t j = first; j < end; ++j) {
    const uint8_t clear = frame[j];
    frame[j] = clear ^ key;
    key = NextXorKey(clear);  // the clear byte, not the masked one
  }
  ctx->XorKey = key;
}

int SendFrameBlocks(KeyContext* ctx, const uint8_t* frame, std::size_t length) {
  for (std::size_t offset = 0; offset + kBlockSize <= length; offset += kBlockSize) {
    // The callback takes a mutable block; hand it a copy so the frame stays
    // as built whatever the link does with it.
    uint8_t block[kBlockSize];
    for (std::size_t i = 0; i < kBlockSize; ++i) block[i] = frame[offset + i];
    if (ctx->SendOut(ctx->Device, block) != 0) return 1;
  }
  return 0;
}

}  // namespace korvelin
