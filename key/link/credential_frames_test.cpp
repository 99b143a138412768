/*
 * Sends each credential frame over many seeds through a test link, undoes the XOR chaining and
 * scans the clear bytes for tagged pairs. Each pair's fixed tag bits, data, position and order are
 * checked against a table of cases. Further tests pin where the host pair may sit and show that
 * the long frames sometimes grow after the closing pair. A last test shows that a failed block
 * leaves RandState and XorKey as the whole frame leaves them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "key/link/link.h"
#include "testing/operation_layouts.h"
#include "testing/testing_link.h"

namespace korvelin {
namespace {

using testing::ScanTaggedPairs;
using testing::TaggedPair;
using testing::TestLink;

using FrameFn = std::function<int(KeyContext*)>;

// The address credential frame in the layout that operation `op` gives it
// (the default layout for a code not in the operation table).
FrameFn AddressFrame(uint8_t op) {
  // The layout is fixed when the callable is built, so the callable takes only the context.
  const AddressLayout layout = testing::AddressLayoutOf(op);
  return [layout](KeyContext* ctx) { return Send_HostID_Password_VokAddr_VokBytes(ctx, layout); };
}

// Serials on each side of the newer-key boundary as the cases use it: 871439 gets two password
// pairs in the address frame, and 871440 gets four password pairs and a host pair.
constexpr uint32_t kOlderSerial = 871439;
constexpr uint32_t kNewerSerial = 871440;

KeyParam CredentialParam(uint8_t op_code, uint32_t serial) {
  KeyParam param{};
  param.OpCode = op_code;
  param.Serial = serial;
  param.HostID = 0xC5;
  // Each field has distinct bytes, so a pair's data shows its source: VokAddr 0xBEEF splits into
  // 0xEF low and 0xBE high, and VokBytes sends 0x23.
  param.Password = 0x44332211;
  param.VokAddr = 0xBEEF;
  param.VokBytes = 0x0123;
  param.Data[0] = 0xA1;  // SubCode, first byte
  param.Data[1] = 0xA2;  // SubCode, second byte
  param.Data[2] = 0x10;  // InLen
  param.Data[3] = 0x20;  // OutLen
  return param;
}

struct SentFrame {
  int result;
  KeyContext ctx;
  std::vector<uint8_t> clear;
  uint8_t final_key;
  std::size_t blocks_sent;
};

SentFrame Send(const FrameFn& fn, KeyParam param, uint32_t seed, uint8_t start_key,
               long fail_at = -1) {
  TestLink link;
  link.fail_send_at = fail_at;
  SentFrame s{};
  s.ctx = testing::MakeTestContext(&link, &param, nullptr, seed);
  s.ctx.XorKey = start_key;
  s.result = fn(&s.ctx);
  // Param points at this function's param copy, so it is cleared, with Device reset, before the
  // context is returned.
  s.ctx.Param = nullptr;
  s.ctx.Device = LinkDevice{};
  s.blocks_sent = link.sent.size();
  s.clear = link.Bytes();
  // Unchain undoes the chaining from start_key and returns the key it ends on, which must equal
  // the context's XorKey.
  s.final_key = testing::Unchain(&s.clear, 0, start_key);
  return s;
}

// An expected pair: the tag bits that do not come from the random draw, and
// the data byte.
struct ExpectedPair {
  uint8_t tag_mask;
  uint8_t tag_value;
  uint8_t data;
};

constexpr ExpectedPair Host(uint8_t data) {
  // Tag bits 3 and 7 come from the draw: tags 0x23, 0x2B, 0xA3 and 0xAB all match 0x23 under mask
  // 0x77.
  return {0x77, 0x23, data};
}
constexpr ExpectedPair Tagged(uint8_t tag, uint8_t data) {
  // Only the top tag bit is drawn.
  return {0x7F, tag, data};
}

const std::vector<ExpectedPair> kPassword2 = {Tagged(0x1B, 0x11), Tagged(0x2B, 0x22)};
const std::vector<ExpectedPair> kPassword4 = {Tagged(0x1B, 0x11), Tagged(0x2B, 0x22),
                                              Tagged(0x3B, 0x33), Tagged(0x4B, 0x44)};

std::vector<ExpectedPair> Join(std::initializer_list<std::vector<ExpectedPair>> parts) {
  std::vector<ExpectedPair> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct FrameCase {
  std::string name;
  FrameFn fn;
  uint8_t op_code;
  uint32_t serial;
  std::set<std::size_t> lengths;
  std::vector<ExpectedPair> pairs;
  bool closes = true;  // the last pair is placed by the closing step
};

std::vector<FrameCase> Cases() {
  const uint8_t host = 0xC5;
  const std::vector<ExpectedPair> host_pair = {Host(host)};
  const std::vector<ExpectedPair> low_first = {Tagged(0x3B, 0xEF), Tagged(0x4B, 0x23)};
  const std::vector<ExpectedPair> high_first = {Tagged(0x3B, 0xBE), Tagged(0x4B, 0xEF)};
  const std::vector<ExpectedPair> with_high = {Tagged(0x3B, 0xEF), Tagged(0x6B, 0xBE),
                                               Tagged(0x4B, 0x23)};
  // Ops 4 and 8 send only the host pair, and only for newer keys; 13 and 14 add a high-address
  // pair; 15 to 18 send the high byte first; 3, 6 and 19 send the low byte first.
  return {
      {"host", Send_HostID, 3, kNewerSerial, {8}, host_pair, false},
      {"host+password",
       Send_HostID_Password,
       3,
       kOlderSerial,
       {24, 32},
       Join({host_pair, kPassword4}),
       false},
      {"subcode",
       Send_HostID_Password_SubCode_InLen_OutLen,
       62,
       kNewerSerial,
       {24, 32},
       Join({host_pair,
             kPassword4,
             {Tagged(0x1B, 0x10), Tagged(0x2B, 0x20), Tagged(0x3B, 0xA1), Tagged(0x4B, 0xA2)}})},
      {"op4 newer", AddressFrame(4), 4, kNewerSerial, {16}, host_pair, false},
      {"op4 older", AddressFrame(4), 4, kOlderSerial, {16}, {}, false},
      {"op8 newer", AddressFrame(8), 8, kNewerSerial, {24, 32}, host_pair, false},
      {"op8 older", AddressFrame(8), 8, kOlderSerial, {24, 32}, {}, false},
      {"op13 older", AddressFrame(13), 13, kOlderSerial, {24, 32}, Join({kPassword2, with_high})},
      {"op14 newer",
       AddressFrame(14),
       14,
       kNewerSerial,
       {24, 32},
       Join({host_pair, kPassword4, with_high})},
      {"op15 newer",
       AddressFrame(15),
       15,
       kNewerSerial,
       {24, 32},
       Join({host_pair, kPassword4, high_first})},
      {"op16 older", AddressFrame(16), 16, kOlderSerial, {24, 32}, Join({kPassword2, high_first})},
      {"op17 older", AddressFrame(17), 17, kOlderSerial, {24, 32}, Join({kPassword2, high_first})},
      {"op18 newer",
       AddressFrame(18),
       18,
       kNewerSerial,
       {24, 32},
       Join({host_pair, kPassword4, high_first})},
      {"op3 older", AddressFrame(3), 3, kOlderSerial, {24, 32}, Join({kPassword2, low_first})},
      {"op6 newer",
       AddressFrame(6),
       6,
       kNewerSerial,
       {24, 32},
       Join({host_pair, kPassword4, low_first})},
      {"op19 newer",
       AddressFrame(19),
       19,
       kNewerSerial,
       {24, 32},
       Join({host_pair, kPassword4, low_first})},
  };
}

TEST(CredentialFrames, PairsTagsAndLengthsOverManySeeds) {
  for (const FrameCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::set<std::size_t> lengths;
    for (uint32_t i = 0; i < 600; ++i) {
      const uint32_t seed = i * 0x61C88647u + 3;
      // The start key changes with i, so chaining is checked from many keys.
      const SentFrame s = Send(c.fn, CredentialParam(c.op_code, c.serial), seed, uint8_t(i));
      ASSERT_EQ(s.result, 0);
      lengths.insert(s.clear.size());
      EXPECT_EQ(s.ctx.XorKey, s.final_key);

      // Pairs come out in frame order, so k indexes the expected list directly.
      const std::vector<TaggedPair> pairs = ScanTaggedPairs(s.clear);
      ASSERT_EQ(pairs.size(), c.pairs.size()) << "seed " << seed;
      for (std::size_t k = 0; k < pairs.size(); ++k) {
        EXPECT_EQ(pairs[k].tag & c.pairs[k].tag_mask, c.pairs[k].tag_value) << "pair " << k;
        EXPECT_EQ(pairs[k].data, c.pairs[k].data) << "pair " << k;
        // A pair never starts at a block's last byte, so tag and data share a block; pairs do not
        // overlap and fit inside the frame.
        EXPECT_NE(pairs[k].position % 8, 7u) << "pair " << k;
        EXPECT_LT(pairs[k].position + 1, s.clear.size());
        if (k > 0) {
          EXPECT_GE(pairs[k].position, pairs[k - 1].position + 2);
        }
      }
      // A closing pair ends in the frame's last block: near the end of the
      // frame as drawn, or directly after the previous pair with the frame
      // grown to the end of the block that holds its data byte.
      if (c.closes && !pairs.empty()) {
        // For a 32-byte frame the closing data byte must be at 24 to 31, so the tag sits at 23 to
        // 30.
        EXPECT_EQ((pairs.back().position + 1) / 8, s.clear.size() / 8 - 1);
      }
      if (::testing::Test::HasFailure()) FAIL() << "seed " << seed;
    }
    // The lengths seen over all seeds must match the case's set exactly.
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(CredentialFrames, HostPairPositions) {
  std::set<std::size_t> early, late;
  for (uint32_t seed = 0; seed < 500; ++seed) {
    for (const FrameFn& fn : std::initializer_list<FrameFn>{
             Send_HostID, Send_HostID_Password, Send_HostID_Password_SubCode_InLen_OutLen}) {
      const SentFrame s = Send(fn, CredentialParam(3, kNewerSerial), seed, 0);
      // The host pair is always the first one scanned; in these frames it starts at 0, 1 or 2.
      early.insert(ScanTaggedPairs(s.clear).front().position);
    }
    for (uint8_t op : {4, 8}) {
      const SentFrame s = Send(AddressFrame(op), CredentialParam(op, kNewerSerial), seed, 0);
      // Distance from the end: a start at length - 6 gives 6.
      const std::size_t from_end = s.clear.size() - ScanTaggedPairs(s.clear).front().position;
      late.insert(from_end);
    }
  }
  EXPECT_EQ(early, (std::set<std::size_t>{0, 1, 2}));
  EXPECT_EQ(late, (std::set<std::size_t>{2, 3, 4, 5, 6}));  // F - 6 to F - 2
}

TEST(CredentialFrames, PasswordFrameEndsByPosition19AndLongFramesGrowAfterClosing) {
  std::size_t grown_subcode = 0, grown_address = 0;
  for (uint32_t seed = 0; seed < 3000; ++seed) {
    const SentFrame password =
        Send(Send_HostID_Password, CredentialParam(3, kNewerSerial), seed, 0);
    // The last password pair's data byte must lie within the first 19 positions.
    EXPECT_LE(ScanTaggedPairs(password.clear).back().position + 1, 19u);

    // A 32-byte frame whose closing pair is not among the last five
    // positions started as 24 bytes and grew.
    const SentFrame sub =
        Send(Send_HostID_Password_SubCode_InLen_OutLen, CredentialParam(62, kNewerSerial), seed, 0);
    const std::size_t sub_closing = ScanTaggedPairs(sub.clear).back().position;
    // Counted so that each of the two long frames is seen to grow at least once over the seeds.
    if (sub.clear.size() == 32 && sub_closing < 27) ++grown_subcode;
    const SentFrame addr = Send(AddressFrame(14), CredentialParam(14, kNewerSerial), seed, 0);
    const std::size_t addr_closing = ScanTaggedPairs(addr.clear).back().position;
    if (addr.clear.size() == 32 && addr_closing < 27) ++grown_address;
  }
  EXPECT_GT(grown_subcode, 0u);
  EXPECT_GT(grown_address, 0u);
}

TEST(CredentialFrames, FailedBlockLeavesStateAdvancedForTheWholeFrame) {
  const FrameFn fn = Send_HostID_Password_SubCode_InLen_OutLen;
  const SentFrame whole = Send(fn, CredentialParam(62, kNewerSerial), 21, 0x3A);
  ASSERT_EQ(whole.result, 0);
  ASSERT_GE(whole.blocks_sent, 3u);
  // Each run fails at a later block, from the first to the last block the whole frame needed.
  for (long fail_at = 0; fail_at < static_cast<long>(whole.blocks_sent); ++fail_at) {
    const SentFrame s = Send(fn, CredentialParam(62, kNewerSerial), 21, 0x3A, fail_at);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.blocks_sent, static_cast<std::size_t>(fail_at + 1));
    // The state already holds its whole-frame values, so draws and chaining come before sending.
    EXPECT_EQ(s.ctx.RandState, whole.ctx.RandState);
    EXPECT_EQ(s.ctx.XorKey, whole.ctx.XorKey);
  }
}

}  // namespace
}  // namespace korvelin
