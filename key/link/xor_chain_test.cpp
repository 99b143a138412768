/*
 * Tests the masking chain: NextXorKey's reference values, XorChainFrame masking only its range and
 * carrying the key through ctx->XorKey between calls, and SendFrameBlocks handing the link one
 * block at a time until a send fails.
 */
#include <gtest/gtest.h>

#include <vector>

#include "key/link/link.h"
#include "testing/testing_link.h"

namespace korvelin {
namespace {

using testing::TestLink;

TEST(NextXorKey, ReferenceValues) {
  // The byte is lowered by 0x52 and then rotated left by one, so 0x52 gives 0 and 0xD2 gives 0x80,
  // which rotates to 0x01.
  EXPECT_EQ(NextXorKey(0x52), 0x00);
  EXPECT_EQ(NextXorKey(0x10), 0x7D);
  EXPECT_EQ(NextXorKey(0xD2), 0x01);
  EXPECT_EQ(NextXorKey(0x51), 0xFF);  // (0xFF rotated stays 0xFF)
  EXPECT_EQ(NextXorKey(0x53), 0x02);
}

TEST(XorChainFrame, KeyFollowsTheClearBytes) {
  KeyContext ctx{};
  std::vector<uint8_t> all52(9, 0x52);
  ctx.XorKey = 0;
  XorChainFrame(&ctx, all52.data(), 0, all52.size());
  // Each 0x52 leaves the key at 0, so every byte is masked with 0 and comes out unchanged.
  EXPECT_EQ(all52, std::vector<uint8_t>(9, 0x52));
  EXPECT_EQ(ctx.XorKey, 0);

  std::vector<uint8_t> twice = {0x10, 0x10};
  XorChainFrame(&ctx, twice.data(), 0, 2);
  // Traced: 0x10 ^ 0 stays 0x10, the key becomes NextXorKey(0x10) = 0x7D (0x10 - 0x52 = 0xBE,
  // rotated to 0x7D), and 0x10 ^ 0x7D = 0x6D.
  EXPECT_EQ(twice, (std::vector<uint8_t>{0x10, 0x6D}));
  EXPECT_EQ(ctx.XorKey, 0x7D);
}

TEST(XorChainFrame, MasksOnlyTheRangeAndChainsAcrossCalls) {
  std::vector<uint8_t> frame = {0xAB, 0x01, 0x02, 0x03, 0xEE};
  KeyContext whole{};
  whole.XorKey = 0x5C;
  std::vector<uint8_t> in_one = frame;
  XorChainFrame(&whole, in_one.data(), 1, 4);
  EXPECT_EQ(in_one[0], 0xAB);
  EXPECT_EQ(in_one[4], 0xEE);
  EXPECT_EQ(in_one[1], 0x01 ^ 0x5C);

  // Two chained pieces give the same bytes and key as one piece.
  KeyContext split{};
  split.XorKey = 0x5C;
  std::vector<uint8_t> in_two = frame;
  XorChainFrame(&split, in_two.data(), 1, 2);
  XorChainFrame(&split, in_two.data(), 2, 4);
  EXPECT_EQ(in_two, in_one);
  EXPECT_EQ(split.XorKey, whole.XorKey);

  std::vector<uint8_t> back(in_one.begin() + 1, in_one.begin() + 4);
  EXPECT_EQ(testing::Unchain(&back, 0, 0x5C), whole.XorKey);
  EXPECT_EQ(back, (std::vector<uint8_t>{0x01, 0x02, 0x03}));
}

TEST(SendFrameBlocks, SendsEveryBlockInOrder) {
  TestLink link;
  KeyContext ctx = testing::MakeTestContext(&link, nullptr, nullptr, 0);
  std::vector<uint8_t> frame(24);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(SendFrameBlocks(&ctx, frame.data(), frame.size()), 0);
  EXPECT_EQ(link.Bytes(), frame);
}

TEST(SendFrameBlocks, StopsAtTheFailedBlock) {
  // Each fail_at is one block of the 24-byte frame; the test expects the failing block to be
  // recorded in sent and nothing after it.
  for (long fail_at = 0; fail_at < 3; ++fail_at) {
    TestLink link;
    link.fail_send_at = fail_at;
    KeyContext ctx = testing::MakeTestContext(&link, nullptr, nullptr, 0);
    std::vector<uint8_t> frame(24, 0x33);
    EXPECT_EQ(SendFrameBlocks(&ctx, frame.data(), frame.size()), 1);
    EXPECT_EQ(link.sent.size(), static_cast<std::size_t>(fail_at + 1)) << "fail at " << fail_at;
  }
}

}  // namespace
}  // namespace korvelin
