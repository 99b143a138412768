/*
 * Tests VUZASendData through a TestLink that records each sent block. The first test pins the
 * exact wire and clear bytes of one data frame sent after an opening frame and a command frame.
 * SendItems sends one data frame on a fresh link, strips the chain with testing::Unchain and
 * returns the result, the context, the clear bytes and the final key. The other tests use it to
 * check item placement, filler gaps and frame length over many buffers, the empty buffer, and
 * state after a block fails mid-frame.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "key/link/link.h"
#include "testing/operation_layouts.h"
#include "testing/testing_link.h"

namespace korvelin {
namespace {

using testing::ScanTaggedPairs;
using testing::TaggedPair;
using testing::TestLink;

using testing::Hex;

TEST(DataFrame, WorkedExampleAfterTheOpeningAndCommandFrames) {
  TestLink link;
  KeyParam param{};
  param.Serial = 900000;
  param.Model = 3;
  KeyContext ctx = testing::MakeTestContext(&link, &param, nullptr, 0);
  // FillSum holds the sum of the command-frame filler values, so it starts at zero before the
  // opening and command frames that the expected bytes below depend on.
  ctx.FillSum = 0;
  ASSERT_EQ(SendBeginCodeandSerial(&ctx), 0);
  SendBuffer command{};
  command.Count = 1;
  SetPairedItem(&command, 0, 0x06, 0x00);
  ASSERT_EQ(VUZASendCommand(&ctx, &command), 0);
  // The data frame starts at block index `before` of link.sent, and its chain starts from the key
  // the two earlier frames left in XorKey.
  const std::size_t before = link.sent.size();
  const uint8_t start_key = ctx.XorKey;

  SendBuffer data{};
  data.Count = 3;
  data.Mode = 1;
  SetSharedTag(&data, 5);
  SetSharedValue(&data, 0, 0x11);
  SetSharedValue(&data, 1, 0x22);
  SetSharedValue(&data, 2, 0x33);
  ASSERT_EQ(VUZASendData(&ctx, &data, FillerRuns::kStandard), 0);

  // Only the data frame's blocks: 24 bytes, three blocks.
  const std::vector<uint8_t> wire = link.Bytes(before);
  EXPECT_EQ(wire, Hex({0x83, 0x41, 0x19, 0xCD, 0x03, 0xB1, 0x4F, 0x47, 0x59, 0xE2, 0x2C, 0x3C,
                       0x6B, 0xEB, 0x9B, 0xB6, 0xAD, 0x23, 0xBD, 0x74, 0x3A, 0x1C, 0xEE, 0x8F}));
  std::vector<uint8_t> clear = wire;
  // Unchain unmasks from byte 0 with the inherited key and returns the key after the last byte;
  // the sender must leave that same key in ctx.XorKey so a following frame continues the chain.
  const uint8_t end_key = testing::Unchain(&clear, 0, start_key);
  EXPECT_EQ(clear, Hex({0x3C, 0x94, 0x9D, 0x5B, 0x11, 0xCE, 0xB7, 0x8D, 0x2F, 0x59, 0x22, 0x9D,
                        0xFD, 0xBC, 0x4F, 0x4D, 0x5A, 0x33, 0x7E, 0x2C, 0x8F, 0x66, 0xC6, 0x67}));
  EXPECT_EQ(ctx.XorKey, end_key);
}

// Outcome of one data frame sent by SendItems: the result, the context after sending, the unmasked
// frame and the chain key after unmasking it.
struct SentData {
  int result;
  KeyContext ctx;
  std::vector<uint8_t> clear;
  uint8_t final_key;
};

SentData SendItems(const SendBuffer& buffer, uint8_t op_code, uint32_t seed, uint8_t start_key) {
  TestLink link;
  KeyParam param{};
  param.OpCode = op_code;
  SentData s{};
  s.ctx = testing::MakeTestContext(&link, &param, nullptr, seed);
  s.ctx.XorKey = start_key;
  s.result = VUZASendData(&s.ctx, &buffer, testing::FillerRunsOf(op_code));
  // Param points at the local param and Device was made for the local link; both die on return, so
  // they are cleared before the context is copied out.
  s.ctx.Param = nullptr;
  s.ctx.Device = LinkDevice{};
  s.clear = link.Bytes();
  s.final_key = testing::Unchain(&s.clear, 0, start_key);
  return s;
}

TEST(DataFrame, PairsCarryTheItemsAndKeepClearOfBlockEdges) {
  std::set<std::size_t> lengths[21];
  // Count cycles through 1..20, Mode switches every 20 iterations, and op is 4 for 40 of every 120
  // iterations, so every count meets both layouts and both filler-run settings.
  for (uint32_t i = 0; i < 4000; ++i) {
    SendBuffer buffer{};
    buffer.Count = static_cast<uint8_t>(1 + i % 20);
    buffer.Mode = static_cast<uint8_t>((i / 20) % 2);
    if (buffer.Mode != 0) SetSharedTag(&buffer, static_cast<uint8_t>(i * 11));
    for (std::size_t k = 0; k < buffer.Count; ++k) {
      if (buffer.Mode == 0) {
        SetPairedItem(&buffer, k, static_cast<uint8_t>(i + k * 29),
                      static_cast<uint8_t>(k * 7 + i));
      } else {
        SetSharedValue(&buffer, k, static_cast<uint8_t>(i + k * 29));
      }
    }
    const uint8_t op = (i / 40) % 3 == 0 ? 4 : 3;
    const SentData s = SendItems(buffer, op, i * 0x2545F491u + 1, static_cast<uint8_t>(i));
    ASSERT_EQ(s.result, 0);
    ASSERT_FALSE(s.clear.empty());
    EXPECT_EQ(s.ctx.XorKey, s.final_key);

    const std::vector<TaggedPair> pairs = ScanTaggedPairs(s.clear);
    ASSERT_EQ(pairs.size(), buffer.Count) << "iteration " << i;
    std::size_t previous_end = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const TaggedPair& pair = pairs[k];
      // A tag in a block's last byte would put its data byte in the next block.
      EXPECT_NE(pair.position % 8, 7u);
      EXPECT_EQ(pair.tag >> 4, ItemTag(buffer, k) & 0x0F);
      EXPECT_EQ(pair.data, ItemValue(buffer, k));
      // Fillers before this tag: the run, plus one if the tag had to step
      // over a block's last byte.
      const std::size_t gap = pair.position - previous_end;
      const std::size_t edge = (pair.position % 8 == 0 && gap > 0) ? 1 : 0;
      // Frames with four or fewer items get runs of at least 3 fillers. Longer op-4 frames get no
      // filler except the edge step: a tag at 8 right after a pair ending at 7 has gap 1 and edge
      // 1. Longer op-3 frames get up to 2 plus the step.
      if (buffer.Count <= 4) {
        EXPECT_GE(gap, 3u);
      } else if (op == 4) {
        EXPECT_EQ(gap, edge) << "item " << k;
      } else {
        EXPECT_LE(gap, 2u + edge) << "item " << k;
      }
      // previous_end is the index just past the pair's data byte.
      previous_end = pair.position + 2;
    }
    const std::size_t last_data = pairs.back().position + 1;
    // The frame ends with the block that holds the last data byte: data at index 13 gives 8 + 8 =
    // 16, and data at index 16 gives 24.
    EXPECT_EQ(s.clear.size(), (last_data & ~std::size_t{7}) + 8);
    // 104 bytes is 13 blocks.
    EXPECT_LE(s.clear.size(), 104u);
    lengths[buffer.Count].insert(s.clear.size());
    // Stops at the first failing iteration so its number is reported once, not thousands of
    // follow-on failures.
    if (::testing::Test::HasFailure()) FAIL() << "iteration " << i;
  }
  // A single item's filler run is 3 to 16 bytes long.
  EXPECT_TRUE(lengths[1].contains(8));
  EXPECT_TRUE(lengths[1].contains(16));
  EXPECT_LE(*lengths[1].rbegin(), 24u);
}

TEST(DataFrame, EmptyBufferDrawsOnceAndSendsNothing) {
  SendBuffer buffer{};
  buffer.Count = 0;
  const SentData s = SendItems(buffer, 3, 0x5555, 0x9A);
  EXPECT_EQ(s.result, 0);
  EXPECT_TRUE(s.clear.empty());
  // An empty buffer sends nothing, so the chain key stays at its start value.
  EXPECT_EQ(s.ctx.XorKey, 0x9A);
  KeyContext one{};
  one.RandState = 0x5555;
  // Every draw advances the state once whatever its bound, so one draw from the same seed gives
  // the state expected after the single draw of an empty frame.
  VUZARandom(&one, 18);
  EXPECT_EQ(s.ctx.RandState, one.RandState);
}

TEST(DataFrame, FailedBlockLeavesStateAdvancedForTheWholeFrame) {
  SendBuffer buffer{};
  buffer.Count = 20;
  for (std::size_t k = 0; k < 20; ++k) SetPairedItem(&buffer, k, uint8_t(k), uint8_t(k));
  auto run = [&](long fail_at, TestLink* link, KeyContext* ctx, KeyParam* param) {
    link->fail_send_at = fail_at;
    param->OpCode = 3;
    *ctx = testing::MakeTestContext(link, param, nullptr, 0xABCDEF);
    ctx->XorKey = 0x11;
    return VUZASendData(ctx, &buffer, testing::FillerRunsOf(param->OpCode));
  };
  TestLink whole_link;
  KeyParam whole_param{};
  KeyContext whole{};
  ASSERT_EQ(run(-1, &whole_link, &whole, &whole_param), 0);
  // Number of blocks in the complete frame; 20 items need at least 5.
  const long blocks = static_cast<long>(whole_link.sent.size());
  ASSERT_GE(blocks, 5);
  // Fails the first, second, middle and last block in turn.
  for (long fail_at : {0L, 1L, blocks / 2, blocks - 1}) {
    TestLink link;
    KeyParam param{};
    KeyContext ctx{};
    EXPECT_EQ(run(fail_at, &link, &ctx, &param), 1);
    // The failing block is counted in link.sent, and the blocks before it and the failed one match
    // the complete frame.
    ASSERT_EQ(link.sent.size(), static_cast<std::size_t>(fail_at + 1));
    for (std::size_t b = 0; b < link.sent.size(); ++b) EXPECT_EQ(link.sent[b], whole_link.sent[b]);
    // The frame is built and masked in full before sending, so the generator state and chain key
    // match the complete run wherever sending stops.
    EXPECT_EQ(ctx.RandState, whole.RandState);
    EXPECT_EQ(ctx.XorKey, whole.XorKey);
  }
}

}  // namespace
}  // namespace korvelin
