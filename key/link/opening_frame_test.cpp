#include <gtest/gtest.h>

#include <vector>

#include "key/link/link.h"
#include "testing/testing_link.h"

namespace korvelin {
namespace {

using testing::ScanTaggedPairs;
using testing::TaggedPair;
using testing::TestLink;

// One opening frame sent on a fresh link, and the frame as it was before
// chaining.
struct SentOpening {
  int result;
  KeyContext ctx;
  std::vector<uint8_t> wire;
  std::vector<uint8_t> clear;
  uint8_t final_key;  // chain key after unmasking the whole frame
};

SentOpening SendOpening(uint32_t serial, uint8_t model, uint32_t seed) {
  TestLink link;
  KeyParam param{};
  param.Serial = serial;
  param.Model = model;
  uint8_t out[kOutputSize] = {};
  SentOpening s{};
  s.ctx = testing::MakeTestContext(&link, &param, out, seed);
  s.result = SendBeginCodeandSerial(&s.ctx);
  s.ctx.Param = nullptr;  // the locals above die here
  s.ctx.OutData = nullptr;
  s.ctx.Device = LinkDevice{};
  s.wire = link.Bytes();
  s.clear = s.wire;
  if (!s.clear.empty()) s.final_key = testing::Unchain(&s.clear, 1, NextXorKey(s.clear[0]));
  return s;
}

using testing::Hex;

TEST(OpeningFrame, WorkedExampleFromStateZero) {
  const SentOpening s = SendOpening(900000, 3, 0);
  ASSERT_EQ(s.result, 0);
  EXPECT_EQ(s.clear, Hex({0x06, 0x05, 0x0C, 0xAA, 0x37, 0x8D, 0x55, 0xC3, 0xF7, 0x46, 0x81, 0x90,
                          0x29, 0x5F, 0xB3, 0x31}));
  EXPECT_EQ(s.wire, Hex({0x06, 0x6C, 0x6B, 0xDF, 0x87, 0x46, 0x23, 0xC5, 0x15, 0x0D, 0x68, 0xCE,
                         0x55, 0xF0, 0xA9, 0xF3}));
  EXPECT_EQ(s.ctx.RotKey, 0xC3);
  EXPECT_EQ(s.ctx.XorKey, s.final_key);
}

// What the frame structure says about one opening frame; fails the test
// where the structure is broken.
struct OpeningLayout {
  std::size_t first_marker = 0;
  std::size_t second_marker = 0;
  std::vector<TaggedPair> serial_pairs;
};

OpeningLayout CheckOpeningStructure(const SentOpening& s) {
  OpeningLayout layout;
  const std::vector<uint8_t>& f = s.clear;
  EXPECT_TRUE(f.size() == 16 || f.size() == 24) << f.size();
  if (f.size() < 16) return layout;

  // Fillers never have bit 2 clear, so the first 0xAA and the first 0x55 after
  // it are the markers.
  for (std::size_t i = 1; i < f.size() && layout.first_marker == 0; ++i) {
    if (f[i] == 0xAA) layout.first_marker = i;
  }
  EXPECT_GE(layout.first_marker, 1u);
  EXPECT_LE(layout.first_marker, 3u);
  for (std::size_t i = layout.first_marker + 1; i < f.size() && layout.second_marker == 0; ++i) {
    if (f[i] == 0x55) layout.second_marker = i;
  }
  EXPECT_GE(layout.second_marker, 2u);
  EXPECT_LE(layout.second_marker, 6u);
  EXPECT_EQ(f[layout.second_marker + 1], s.ctx.RotKey);

  layout.serial_pairs = ScanTaggedPairs(f, layout.second_marker + 2);
  std::size_t previous = layout.second_marker;
  for (const TaggedPair& pair : layout.serial_pairs) {
    EXPECT_NE(pair.position % 8, 7u) << "tag at " << pair.position;
    EXPECT_GE(pair.position, previous + 2);
    previous = pair.position;
  }

  // Every byte that is neither marker, RotKey nor pair has bit 2 set; those
  // of the first fill also avoid 0x55 and 0x3C (bytes added by a growth from
  // 16 to 24 follow the closing pair directly and need not).
  std::vector<bool> structural(f.size(), false);
  structural[layout.first_marker] = structural[layout.second_marker] = true;
  structural[layout.second_marker + 1] = true;
  for (const TaggedPair& pair : layout.serial_pairs) {
    structural[pair.position] = structural[pair.position + 1] = true;
  }
  const std::size_t closing = layout.serial_pairs.empty() ? 0 : layout.serial_pairs.back().position;
  const bool grown = f.size() == 24 && closing == 16;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (structural[i]) continue;
    EXPECT_NE(f[i] & 4, 0) << "position " << i;
    if (grown && i > closing) continue;
    EXPECT_NE(f[i], 0x55) << "position " << i;
    EXPECT_NE(f[i], 0x3C) << "position " << i;
  }
  // The closing pair ends in the last block, whether the frame grew or not.
  if (!layout.serial_pairs.empty()) {
    EXPECT_EQ((layout.serial_pairs.back().position + 1) / 8, f.size() / 8 - 1);
  }
  EXPECT_EQ(s.ctx.XorKey, s.final_key);
  return layout;
}

TEST(OpeningFrame, StructureHoldsForManySeedsAndSerials) {
  std::size_t lengths16 = 0, lengths24 = 0, grown = 0;
  for (uint32_t i = 0; i < 3000; ++i) {
    const uint32_t seed = i * 2654435761u;
    const uint32_t serial = (i % 2 == 0) ? 871440 + i * 97 : 810000 + i * 20;
    const uint8_t model = static_cast<uint8_t>(i % 16);
    const SentOpening s = SendOpening(serial, model, seed);
    ASSERT_EQ(s.result, 0);
    const OpeningLayout layout = CheckOpeningStructure(s);
    const uint32_t offset = serial - kSerialBase;
    const auto& pairs = layout.serial_pairs;
    if (IsNewerKey(serial)) {
      ASSERT_EQ(pairs.size(), 3u) << "seed " << seed;
      EXPECT_EQ(pairs[0].tag & 0x74, 0x00);
      EXPECT_EQ(pairs[1].tag & 0x74, 0x20);
      EXPECT_EQ(pairs[2].tag & 0x74, 0x30);
      EXPECT_EQ(pairs[0].data, offset & 0xFF);
      EXPECT_EQ(pairs[1].data, (offset >> 8) & 0xFF);
      EXPECT_EQ(pairs[2].data, ((offset >> 16) & 0x0F) | (model << 4));
    } else {
      ASSERT_EQ(pairs.size(), 2u) << "seed " << seed;
      EXPECT_EQ(pairs[0].tag & 0x74, 0x00);
      EXPECT_EQ(pairs[1].tag & 0x74, 0x10);
      EXPECT_EQ(pairs[0].data, offset & 0xFF);
      EXPECT_EQ(pairs[1].data, (offset >> 8) & 0xFF);
    }
    if (s.clear.size() == 16) ++lengths16;
    if (s.clear.size() == 24) ++lengths24;
    if (s.clear.size() == 24 && pairs.back().position == 16) ++grown;
    if (::testing::Test::HasFailure()) {
      FAIL() << "seed " << seed << " serial " << serial;
    }
  }
  EXPECT_GT(lengths16, 0u);
  EXPECT_GT(lengths24, 0u);
  EXPECT_GT(grown, 0u);
}

struct SerialCase {
  uint32_t serial;
  uint8_t model;
  std::vector<uint8_t> data;  // serial pair data bytes in frame order
};

TEST(OpeningFrame, SerialOffsetsAtTheGenerationBoundaryAndBelowTheBase) {
  const SerialCase cases[] = {
      {871439, 9, {0xFF, 0xEF}},
      {871440, 9, {0x00, 0xF0, 0x90}},
      {809999, 0, {0xFF, 0xFF}},
      {810000 + 0xFFFFF, 15, {0xFF, 0xFF, 0xFF}},
  };
  for (const SerialCase& c : cases) {
    for (uint32_t seed : {0u, 1u, 99u, 0xDEADBEEFu}) {
      const SentOpening s = SendOpening(c.serial, c.model, seed);
      const OpeningLayout layout = CheckOpeningStructure(s);
      std::vector<uint8_t> data;
      for (const TaggedPair& pair : layout.serial_pairs) data.push_back(pair.data);
      EXPECT_EQ(data, c.data) << "serial " << c.serial << " seed " << seed;
    }
  }
}

TEST(OpeningFrame, SameSeedSameFrame) {
  const SentOpening a = SendOpening(900123, 4, 0x1234);
  const SentOpening b = SendOpening(900123, 4, 0x1234);
  EXPECT_EQ(a.wire, b.wire);
  EXPECT_EQ(a.ctx.RandState, b.ctx.RandState);
  const SentOpening c = SendOpening(900123, 4, 0x1235);
  EXPECT_NE(a.wire, c.wire);
}

TEST(OpeningFrame, FailedBlockStopsTheFrame) {
  // Seed 0 gives a 16-byte frame: fail its first and its second block.
  const SentOpening whole = SendOpening(900000, 3, 0);
  for (long fail_at : {0L, 1L}) {
    TestLink link;
    link.fail_send_at = fail_at;
    KeyParam param{};
    param.Serial = 900000;
    param.Model = 3;
    KeyContext ctx = testing::MakeTestContext(&link, &param, nullptr, 0);
    EXPECT_EQ(SendBeginCodeandSerial(&ctx), 1);
    EXPECT_EQ(link.sent.size(), static_cast<std::size_t>(fail_at + 1));
    EXPECT_EQ(ctx.RandState, whole.ctx.RandState);
    EXPECT_EQ(ctx.XorKey, whole.ctx.XorKey);
    EXPECT_EQ(ctx.RotKey, whole.ctx.RotKey);
  }
}

}  // namespace
}  // namespace korvelin
