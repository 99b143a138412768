/*
 * Checks command frames against one fixed byte sequence and by decoding frames back into items
 * over many seeded contexts. It also checks lengths, fill sums, the zero-rotation case and the
 * state left after a failed block. DecodeCommandFrame undoes rotation and XOR per byte, gathers
 * kinds 0..3 and closes an item at each kind-4 byte.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "key/link/coded_byte.h"
#include "key/link/link.h"
#include "testing/testing_link.h"

namespace korvelin {
namespace {

using testing::TestLink;

using testing::Hex;

// The opening frame runs first so the context starts in the state it leaves; only the bytes sent
// after its blocks are compared.
TEST(CommandFrame, WorkedExampleAfterTheOpeningFrame) {
  TestLink link;
  KeyParam param{};
  param.Serial = 900000;
  param.Model = 3;
  KeyContext ctx = testing::MakeTestContext(&link, &param, nullptr, 0);
  ctx.FillSum = 0;
  ASSERT_EQ(SendBeginCodeandSerial(&ctx), 0);
  const std::size_t opening_blocks = link.sent.size();
  const uint8_t xor_key = ctx.XorKey;

  SendBuffer buffer{};
  buffer.Count = 1;
  SetPairedItem(&buffer, 0, 0x06, 0x00);
  ASSERT_EQ(VUZASendCommand(&ctx, &buffer), 0);
  EXPECT_EQ(link.Bytes(opening_blocks),
            Hex({0x5E, 0x8A, 0x84, 0x25, 0xBC, 0x86, 0x7F, 0x9A, 0xF5, 0x92, 0x80, 0x8C,
                 0x64, 0x93, 0x4C, 0x58, 0x9C, 0xBA, 0x88, 0x70, 0x60, 0xA6, 0x64, 0xF4}));
  // FillSum starts at 0 here, so it ends as the sum of this frame's filler values.
  EXPECT_EQ(ctx.FillSum, 0x7F);
  EXPECT_EQ(ctx.XorKey, xor_key);  // command frames are not chained
}

// One item as a key reads it back from a stretch of a command frame.
struct DecodedItem {
  uint8_t value;
  uint8_t tag_nibble;
  std::size_t length;  // of its stretch
};

// Reads a whole command frame. Each stretch must hold kinds 0..3 exactly
// once, then kind 4 as its last byte, and fillers (kinds 5, 6) elsewhere.
std::vector<DecodedItem> DecodeCommandFrame(const std::vector<uint8_t>& wire, uint8_t rotation,
                                            uint8_t* filler_sum) {
  std::vector<DecodedItem> items;
  uint8_t nibble[4] = {};
  // Counts per kind, so a missing or repeated slot within a stretch fails at its kind-4 byte.
  int seen[4] = {};
  std::size_t start = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const CodedByte coded = ReadCodedByte(wire[i], rotation);
    if (coded.kind <= 3) {
      ++seen[coded.kind];
      nibble[coded.kind] = coded.payload;
    } else if (coded.kind == 5 || coded.kind == 6) {
      *filler_sum = static_cast<uint8_t>(*filler_sum + coded.payload);
    } else if (coded.kind == 4) {
      for (int k = 0; k < 4; ++k) EXPECT_EQ(seen[k], 1) << "kind " << k << " before " << i;
      // m comes back from kinds 0 and 2, the masked byte from kind 4 (high) and kind 1 (low), and
      // the tag nibble from kind 3 once m's high nibble and 8 are removed.
      const uint8_t m = static_cast<uint8_t>((nibble[0] << 4) | nibble[2]);
      const uint8_t masked = static_cast<uint8_t>((coded.payload << 4) | nibble[1]);
      const uint8_t tag = (nibble[3] ^ (m >> 4) ^ 8) & 0x0F;
      EXPECT_LT(m, 255);  // the mask byte is drawn below 255
      items.push_back(
          DecodedItem{static_cast<uint8_t>(Rotr8(masked, tag & 7) ^ m), tag, i + 1 - start});
      start = i + 1;
      for (int k = 0; k < 4; ++k) seen[k] = 0;
    } else {
      ADD_FAILURE() << "kind 7 at " << i;
    }
  }
  EXPECT_EQ(start, wire.size()) << "the frame must end with a kind-4 slot";
  return items;
}

// Over 4000 frames, every item must decode to its value and tag nibble, inner stretches must be 5
// to 7 bytes, and the decoder's filler sum must equal FillSum.
TEST(CommandFrame, ItemsDecodeBackAndFillerValuesSumIntoFillSum) {
  std::set<std::size_t> lengths[5];
  for (uint32_t i = 0; i < 4000; ++i) {
    TestLink link;
    // Seed, RotKey, FillSum, values, tags and counts 1 to 4 all vary with i.
    KeyContext ctx = testing::MakeTestContext(&link, nullptr, nullptr, i * 0x9E3779B9u + 5);
    ctx.RotKey = static_cast<uint8_t>(i * 37);
    const uint8_t fill_before = static_cast<uint8_t>(i * 13);
    ctx.FillSum = fill_before;
    // A fixed XorKey that the send must leave as it was.
    ctx.XorKey = 0x42;

    SendBuffer buffer{};
    buffer.Count = static_cast<uint8_t>(1 + i % 4);
    buffer.Mode = 0;
    for (std::size_t k = 0; k < buffer.Count; ++k) {
      SetPairedItem(&buffer, k, static_cast<uint8_t>(i * 7 + k * 91),
                    static_cast<uint8_t>(i + k * 5));
    }
    ASSERT_EQ(VUZASendCommand(&ctx, &buffer), 0);

    const std::vector<uint8_t> wire = link.Bytes();
    // Lengths seen per item count, compared at the end with what CommandFrameLength can give.
    lengths[buffer.Count].insert(wire.size());
    uint8_t filler_sum = fill_before;
    const std::vector<DecodedItem> items =
        DecodeCommandFrame(wire, RotationCount(ctx.RotKey), &filler_sum);
    ASSERT_EQ(items.size(), buffer.Count);
    for (std::size_t k = 0; k < items.size(); ++k) {
      EXPECT_EQ(items[k].value, ItemValue(buffer, k));
      EXPECT_EQ(items[k].tag_nibble, ItemTag(buffer, k) & 0x0F);
      if (k + 1 < items.size()) {
        EXPECT_GE(items[k].length, 5u);
        EXPECT_LE(items[k].length, 7u);
      } else {
        EXPECT_GE(items[k].length, 8u);  // the last stretch always has room
      }
    }
    EXPECT_EQ(ctx.FillSum, filler_sum);
    EXPECT_EQ(ctx.XorKey, 0x42);
    if (::testing::Test::HasFailure()) FAIL() << "iteration " << i;
  }
  EXPECT_EQ(lengths[1], (std::set<std::size_t>{8, 16, 24}));
  EXPECT_EQ(lengths[2], (std::set<std::size_t>{16, 24}));
  EXPECT_EQ(lengths[3], (std::set<std::size_t>{32}));
  EXPECT_EQ(lengths[4], (std::set<std::size_t>{32}));
}

TEST(CommandFrame, SharedLayoutGivesEveryItemTheSharedTag) {
  TestLink link;
  KeyContext ctx = testing::MakeTestContext(&link, nullptr, nullptr, 77);
  ctx.RotKey = 0;  // rotation count 5
  SendBuffer buffer{};
  buffer.Count = 3;
  buffer.Mode = 1;
  SetSharedTag(&buffer, 0xF7);  // only the low nibble travels
  for (std::size_t k = 0; k < 3; ++k) SetSharedValue(&buffer, k, static_cast<uint8_t>(0xA0 + k));
  ASSERT_EQ(VUZASendCommand(&ctx, &buffer), 0);
  uint8_t sum = 0;
  const std::vector<DecodedItem> items = DecodeCommandFrame(link.Bytes(), 5, &sum);
  ASSERT_EQ(items.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    // Every item decodes its own value through the rotation that tag nibble 7 gives.
    EXPECT_EQ(items[k].value, 0xA0 + k);
    EXPECT_EQ(items[k].tag_nibble, 0x07);
  }
}

// Kind 7 is never sent, and exactly one kind-4 byte closes each of the four items.
TEST(CommandFrame, RotKeyWithCountZeroOnlyXorsTheComposedBytes) {
  // RotKey 0x28 gives rotation count 0: every wire byte XOR 0x4E is a
  // composed byte whose kind is 0..6.
  TestLink link;
  KeyContext ctx = testing::MakeTestContext(&link, nullptr, nullptr, 3);
  ctx.RotKey = 0x28;
  EXPECT_EQ(RotationCount(0x28), 0);
  EXPECT_EQ(RotationCount(0x00), 5);
  SendBuffer buffer{};
  buffer.Count = 4;
  for (std::size_t k = 0; k < 4; ++k) SetPairedItem(&buffer, k, 0x3C, static_cast<uint8_t>(k));
  ASSERT_EQ(VUZASendCommand(&ctx, &buffer), 0);
  int kind4 = 0;
  for (uint8_t wire : link.Bytes()) {
    // With count 0 only the XOR is left to undo, so the kind is read straight from the wire byte.
    const uint8_t kind = ((wire ^ 0x4E) >> 1) & 7;
    EXPECT_LE(kind, 6);
    kind4 += kind == 4;
  }
  EXPECT_EQ(kind4, 4);
}

TEST(CommandFrame, FailedBlockLeavesStateAdvancedForTheWholeFrame) {
  // Each run rebuilds the same context from seed 0xC0FFEE, so runs differ only in which block the
  // link fails.
  auto run = [](long fail_at, TestLink* link, KeyContext* ctx) {
    link->fail_send_at = fail_at;
    *ctx = testing::MakeTestContext(link, nullptr, nullptr, 0xC0FFEE);
    ctx->RotKey = 0x91;
    ctx->FillSum = 0x10;
    SendBuffer buffer{};
    buffer.Count = 4;  // 32 bytes, four blocks
    for (std::size_t k = 0; k < 4; ++k) SetPairedItem(&buffer, k, uint8_t(k * 3), uint8_t(k));
    return VUZASendCommand(ctx, &buffer);
  };
  TestLink whole_link;
  KeyContext whole{};
  ASSERT_EQ(run(-1, &whole_link, &whole), 0);
  ASSERT_EQ(whole_link.sent.size(), 4u);
  for (long fail_at = 0; fail_at < 4; ++fail_at) {
    TestLink link;
    KeyContext ctx{};
    EXPECT_EQ(run(fail_at, &link, &ctx), 1);
    ASSERT_EQ(link.sent.size(), static_cast<std::size_t>(fail_at + 1));
    // The blocks sent up to and including the failing one match the whole run, and RandState and
    // FillSum already hold their whole-frame values.
    for (std::size_t b = 0; b < link.sent.size(); ++b) EXPECT_EQ(link.sent[b], whole_link.sent[b]);
    EXPECT_EQ(ctx.RandState, whole.RandState);
    EXPECT_EQ(ctx.FillSum, whole.FillSum);
  }
}

}  // namespace
}  // namespace korvelin
