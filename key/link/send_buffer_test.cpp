/*
 * Fills one SendBuffer in each layout through the setters and checks that ItemValue, ItemTag and
 * the raw Items bytes agree.
 */
#include <gtest/gtest.h>

#include "key/link/link.h"

namespace korvelin {
namespace {

TEST(SendBuffer, PairedAndSharedLayoutsReadBackTheirItems) {
  SendBuffer paired{};
  paired.Count = 20;
  for (std::size_t i = 0; i < 20; ++i) SetPairedItem(&paired, i, uint8_t(i + 100), uint8_t(i));
  EXPECT_EQ(ItemValue(paired, 19), 119);
  EXPECT_EQ(ItemTag(paired, 19), 19);
  EXPECT_EQ(paired.Items[38], 119);  // byte 2 + 2i of the image

  SendBuffer shared{};
  shared.Count = 20;
  // Mode 1 selects the shared layout in both readers; the paired buffer relies on the zeroed Mode
  // 0.
  shared.Mode = 1;
  SetSharedTag(&shared, 5);
  for (std::size_t i = 0; i < 20; ++i) SetSharedValue(&shared, i, uint8_t(i + 1));
  EXPECT_EQ(ItemTag(shared, 7), 5);
  EXPECT_EQ(ItemValue(shared, 7), 8);
  EXPECT_EQ(shared.Items[1 + 19], 20);  // byte 3 + i of the image
}

}  // namespace
}  // namespace korvelin
