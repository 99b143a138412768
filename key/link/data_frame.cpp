/*
 * Builds a data frame in which each item is a tagged pair after a run of fillers, pads it to a
 * whole block, XOR-chains it and sends it in blocks.
 */
#include <cstring>

#include "key/link/link.h"
#include "key/link/tagged_frame.h"

namespace korvelin {
namespace {

// 20 items of at most 2 filler bytes, 1 block-edge filler and a pair each,
// rounded up to the end of the last block.
constexpr std::size_t kMaxDataFrame = 104;

}  // namespace

int VUZASendData(KeyContext* ctx, const SendBuffer* buffer, FillerRuns runs) {
  const uint8_t count = buffer->Count;
  const bool few = count <= 4;
  // Four or fewer items draw a run bound below 18 - 3 * count, even for count 0.
  const uint16_t run_bound = few ? VUZARandom(ctx, static_cast<uint16_t>(18 - 3 * count))
                                 : static_cast<uint16_t>(runs == FillerRuns::kShort ? 1 : 3);
  if (count == 0) return 0;

  uint8_t frame[kMaxDataFrame];
  std::memset(frame, 0, sizeof frame);
  std::size_t p = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t run = 0;
    for (;;) {
      const std::size_t d = VUZARandom(ctx, run_bound);
      // Few items get at least 3 fillers each; bound 1 gives none, and bound 3 gives at most 2.
      if (run >= (few ? d + 3 : d)) break;
      frame[p + run] = FillerByte(ctx);
      ++run;
    }
    p += run;
    // A pair starting on a block's last byte gets pushed into the next block.
    if (p % kBlockSize == kBlockSize - 1) frame[p++] = FillerByte(ctx);
    const uint8_t tag = ItemTag(*buffer, i);
    frame[p] = static_cast<uint8_t>((VUZARandom(ctx, 16) & 0x0B) | ((tag & 0x0F) << 4));
    frame[p + 1] = ItemValue(*buffer, i);
    p += 2;
  }

  const std::size_t last_data = p - 1;
  const std::size_t length = (last_data & ~(kBlockSize - 1)) + kBlockSize;
  for (std::size_t j = last_data + 1; j < length; ++j) frame[j] = FillerByte(ctx);

  XorChainFrame(ctx, frame, 0, length);
  return SendFrameBlocks(ctx, frame, length);
}

}  // namespace korvelin
