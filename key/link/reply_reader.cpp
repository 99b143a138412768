#include "key/link/coded_byte.h"
#include "key/link/link.h"

namespace korvelin {
namespace {

constexpr unsigned kIndexLimit = 16;  // an index is a nibble

// The three coded bytes of one answer, collected in any order.
struct Collection {
  bool have[3] = {false, false, false};
  uint8_t nibble[3] = {0, 0, 0};

  bool Complete() const { return have[0] && have[1] && have[2]; }
};

}  // namespace

int RXOneByteD(KeyContext* ctx, uint8_t AnswerCount, uint8_t IndexMask) {
  const bool sequential = AnswerCount == 0;
  const uint16_t wanted = ctx->Param->VokBytes;
  // The answer counter is 8 bits wide: a sequential reply of 0 or more than
  // 255 answers could never end and would wrap over the output area.
  if (sequential && (wanted == 0 || wanted > 255)) return 2;

  const uint8_t rotation = RotationCount(ctx->RotKey);
  const uint8_t mask = ctx->FillSum;
  uint16_t received = 0;  // bit i: index i has arrived
  uint8_t stored = 0;
  Collection collection;

  for (;;) {
    uint8_t block[kBlockSize];
    if (ctx->RecvIn(ctx->Device, block) != 0) return 2;
    for (uint8_t wire : block) {
      const CodedByte coded = ReadCodedByte(wire, rotation);
      if (coded.kind > 2 || collection.have[coded.kind]) continue;
      collection.have[coded.kind] = true;
      collection.nibble[coded.kind] = coded.payload;
      if (!collection.Complete()) continue;

      const uint8_t r = (collection.nibble[1] ^ (mask >> 4) ^ 8) & 0x0F;
      const uint8_t masked =
          static_cast<uint8_t>((collection.nibble[2] << 4) | collection.nibble[0]);
      const uint8_t answer = Rotr8(masked, r & 7) ^ mask;
      const uint8_t index = r & IndexMask;
      collection = Collection{};

      if (sequential) {
        if (index != 0) continue;
        ctx->OutData[stored++] = answer;
        if (stored == wanted) return 0;
      } else if (index < AnswerCount) {
        ctx->OutData[index] = answer;
        received = static_cast<uint16_t>(received | (1u << index));
        bool all = true;
        for (unsigned k = 0; k < AnswerCount; ++k) {
          all = all && k < kIndexLimit && (received & (1u << k)) != 0;
        }
        if (all) return 0;
      }
    }
  }
}

}  // namespace korvelin
