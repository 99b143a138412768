/*
 * Tests VUZARandom: a fixed sequence of draws from state 0 with bound 256, a single state advance
 * per call for every bound including 0 and 1, and the range of the results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <vector>

#include "key/link/link.h"

namespace korvelin {
namespace {

TEST(VUZARandom, DrawsFromStateZeroMatchTheReferenceSequence) {
  KeyContext ctx{};
  ctx.RandState = 0;
  const std::vector<uint16_t> expected = {0, 2, 1, 85, 8, 91, 55, 137, 50, 179};
  std::vector<uint16_t> drawn;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    drawn.push_back(VUZARandom(&ctx, 256));
    if (i == 0) {
      EXPECT_EQ(ctx.RandState, 1u);
    } else if (i == 1) {
      // 1 * 22695477 + 1 = 22695478 = 0x015A4E36; its high part 0x015A = 346 gives (256 * 346) >>
      // 15 = 2, the second expected value.
      EXPECT_EQ(ctx.RandState, 0x015A4E36u);
    }
  }
  EXPECT_EQ(drawn, expected);
}

TEST(VUZARandom, EveryDrawAdvancesTheStateOnceWhateverTheBound) {
  for (uint16_t bound : {0, 1, 2, 255, 256, 65535}) {
    KeyContext ctx{};
    ctx.RandState = 0x12345678;
    const uint16_t value = VUZARandom(&ctx, bound);
    EXPECT_EQ(ctx.RandState, 0x12345678u * 22695477u + 1u) << "bound " << bound;
    if (bound <= 1) {
      EXPECT_EQ(value, 0) << "bound " << bound;
    }
  }
}

TEST(VUZARandom, ResultStaysBelowTheBoundAndReachesItsTop) {
  KeyContext ctx{};
  ctx.RandState = 7;
  std::bitset<256> seen255, seen256;
  for (int i = 0; i < 20000; ++i) {
    const uint16_t a = VUZARandom(&ctx, 255);
    ASSERT_LT(a, 255);
    seen255.set(a);
    const uint16_t b = VUZARandom(&ctx, 256);
    ASSERT_LT(b, 256);
    seen256.set(b);
  }
  EXPECT_EQ(seen255.count(), 255u);
  EXPECT_EQ(seen256.count(), 256u);

  uint16_t top = 0;
  for (int i = 0; i < 20000; ++i) top = std::max(top, VUZARandom(&ctx, 65535));
  // The largest high part is 32767, and (65535 * 32767) >> 15 = 65533, so neither 65534 nor 65535
  // can be drawn.
  EXPECT_LT(top, 65535);
  EXPECT_GT(top, 65000);
}

}  // namespace
}  // namespace korvelin
