/*
 * Turns a buffer of items into one command frame. Each item's five slot bytes are scattered among
 * random filler bytes in a stretch of its own, and the stretches fill a drawn frame length. Every
 * byte is XORed and rotated by the coded-byte rules before SendFrameBlocks sends the frame. All
 * draws and FillSum updates happen before the first block goes out, and XorKey is not touched.
 */
#include <cstring>

#include "key/link/coded_byte.h"
#include "key/link/link.h"

namespace korvelin {
namespace {

constexpr std::size_t kMaxCommandFrame = 32;
constexpr std::size_t kSlotsPerItem = 5;

std::size_t CommandFrameLength(KeyContext* ctx, uint8_t count) {
  // Count 1 draws below 16, so a draw of 10 gives 16 & ~7 = 16, plus 8 is 24, and the results are
  // 8, 16 or 24; count 2 draws below 8 for 16 or 24.
  if (count == 1) return ((VUZARandom(ctx, 16) + 6u) & ~7u) + 8;
  if (count == 2) return ((VUZARandom(ctx, 8) + 12u) & ~7u) + 8;
  return kMaxCommandFrame;
}

// The five slot bytes of one item, composed (before the wire XOR and
// rotation), in kind order 0..4.
void ComposeSlots(KeyContext* ctx, uint8_t value, uint8_t tag, uint8_t* slots) {
  const uint8_t m = static_cast<uint8_t>(VUZARandom(ctx, 255));
  // The tag's low three bits pick the rotation, and its low nibble rides in the kind-3 slot as m's
  // high nibble XOR 8.
  const uint8_t masked = Rotl8(value ^ m, tag & 7);
  const uint8_t payloads[kSlotsPerItem] = {
      static_cast<uint8_t>(m >> 4),      static_cast<uint8_t>(masked & 0x0F),
      static_cast<uint8_t>(m & 0x0F),    static_cast<uint8_t>(((m >> 4) ^ tag ^ 8) & 0x0F),
      static_cast<uint8_t>(masked >> 4),
  };
  for (uint8_t kind = 0; kind < kSlotsPerItem; ++kind) {
    slots[kind] = ComposeCodedByte(payloads[kind], kind, static_cast<uint8_t>(VUZARandom(ctx, 2)));
  }
}

}  // namespace

int VUZASendCommand(KeyContext* ctx, const SendBuffer* buffer) {
  const uint8_t rotation = RotationCount(ctx->RotKey);
  uint8_t frame[kMaxCommandFrame];
  std::memset(frame, 0, sizeof frame);
  const std::size_t length = CommandFrameLength(ctx, buffer->Count);

  std::size_t p = 0;
  for (std::size_t i = 0; i < buffer->Count; ++i) {
    uint8_t slots[kSlotsPerItem];
    ComposeSlots(ctx, ItemValue(*buffer, i), ItemTag(*buffer, i), slots);

    // Stretches other than the last are 5 to 7 bytes, so for counts 1 to 4 the last stretch keeps
    // at least 8.
    std::size_t stretch = VUZARandom(ctx, 3) + 5u;
    if (i + 1 == buffer->Count) stretch = length - p;  // the draw is still made

    uint8_t filler[kMaxCommandFrame];
    for (std::size_t j = 0; j + 1 < stretch; ++j) {
      filler[j] = static_cast<uint8_t>(VUZARandom(ctx, 16));
    }

    // Kinds 0..3 at distinct positions before the stretch's last byte.
    std::size_t slot_at[4];
    for (std::size_t k = 0; k < 4; ++k) {
      bool taken;
      do {
        // Positions below stretch - 1 leave the last byte for kind 4, and a position that clashes
        // with an earlier one is drawn again.
        slot_at[k] = VUZARandom(ctx, static_cast<uint16_t>(stretch - 1));
        taken = false;
        for (std::size_t e = 0; e < k; ++e) taken = taken || slot_at[e] == slot_at[k];
      } while (taken);
    }

    for (std::size_t j = 0; j < stretch; ++j) {
      const uint8_t filler_kind = static_cast<uint8_t>(5 + VUZARandom(ctx, 2));
      uint8_t composed;
      if (j == slot_at[0]) {
        composed = slots[0];
      } else if (j == slot_at[1]) {
        composed = slots[1];
      } else if (j == slot_at[2]) {
        composed = slots[2];
      } else if (j == slot_at[3]) {
        composed = slots[3];
      } else if (j + 1 == stretch) {
        composed = slots[4];
      } else {
        // Replies are masked with the sum of every filler value the key saw.
        ctx->FillSum = static_cast<uint8_t>(ctx->FillSum + filler[j]);
        composed =
            ComposeCodedByte(filler[j], filler_kind, static_cast<uint8_t>(VUZARandom(ctx, 2)));
      }
      frame[p + j] = WireCodedByte(composed, rotation);
    }
    p += stretch;
  }
  return SendFrameBlocks(ctx, frame, length);
}

}  // namespace korvelin
