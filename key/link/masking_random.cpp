#include "key/link/link.h"

namespace korvelin {

uint16_t VUZARandom(KeyContext* ctx, uint16_t bound) {
  ctx->RandState = ctx->RandState * 22695477u + 1u;
  const uint32_t high = (ctx->RandState >> 16) & 0x7FFF;
  // bound < 2^16 and high < 2^15: the product fits in 31 bits.
  return static_cast<uint16_t>((uint32_t{bound} * high) >> 15);
}

}  // namespace korvelin
