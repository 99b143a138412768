// Operations 4, 8 and 15 to 18 against the simulated key: operation 4's item
// list, frames and rotation, operation 8's byte frame and acknowledgement, and
// the address-only operations.

#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <vector>

#include "key/viviro.h"
#include "key/wire.h"
#include "testing/key_run_testing.h"

namespace korvelin {
namespace {

using testing::KeyRun;
using testing::kNewerSerial;
using testing::kOlderSerial;

// Masking the shift to 0..31 and returning v for 0 keeps both shifts below 32, since shifting a
// 32-bit value by 32 is undefined.
uint32_t RotateRight(uint32_t v, unsigned s) {
  s &= 31;
  return s == 0 ? v : (v >> s) | (v << (32 - s));
}

TEST(ComputeOperation, GivesTheKeysFunctionForEveryLength) {
  for (uint32_t serial : {kOlderSerial, kNewerSerial}) {
    for (uint16_t length = 1; length <= 64; ++length) {
      SCOPED_TRACE(::testing::Message() << "serial " << serial << " length " << length);
      // Lengths 1 to 64 are the whole range the entry checks accept for operation 4.
      KeyRun run(serial, 0x4000u + length * 31, length);
      run.param.OpCode = 4;
      run.param.VokBytes = length;
      for (std::size_t i = 0; i < length; ++i)
        run.param.Data[i] = static_cast<uint8_t>(i * i + length);
      ASSERT_EQ(run.Run(), 0);
      // The answer is four little-endian bytes; byte 4 must keep the fill, so nothing past the
      // answer is written.
      EXPECT_EQ(LoadLe32(run.out.data()),
                sim::KeyDigest(serial, testing::kKeyModel, run.param.Data, length));
      EXPECT_EQ(run.out[4], testing::kOutputFill);

      const sim::SimOperation& seen = run.key.last_operation();
      EXPECT_EQ(seen.data, std::vector<uint8_t>(run.param.Data, run.param.Data + length));
      // Frames of 20 items until the list runs out; a dummy only ever
      // precedes a data byte, so the list holds 1 to 2 items per byte and
      // ends with the last data byte.
      std::size_t items = 0;
      for (std::size_t f = 0; f < seen.data_frames.size(); ++f) {
        const std::size_t n = seen.data_frames[f].size();
        if (f + 1 < seen.data_frames.size()) {
          EXPECT_EQ(n, 20u) << "frame " << f;
        }
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, 20u);
        items += n;
      }
      EXPECT_GE(items, length);
      EXPECT_LE(items, 2u * length);
      // Frames hold at most 20 items, so the count is rounded up: 21 items need 2 frames, 20 need
      // 1.
      EXPECT_EQ(seen.data_frames.size(), (items + 19) / 20);
      // The last data byte's tag is r256 | 7, so its low three bits are always 7; earlier data
      // tags end in 6 after the 0x0E mask and dummy tags end in 5, so only the final item matches.
      EXPECT_EQ(seen.data_frames.back().back().tag & 7, 7);
      // Older keys: code 122 twice and no credential frame; newer keys:
      // 4, 6 once and the host identifier alone.
      if (IsNewerKey(serial)) {
        ASSERT_EQ(seen.command_frames.size(), 1u);
        EXPECT_EQ(seen.command_frames[0].size(), 2u);
        EXPECT_EQ(seen.credential.size(), 1u);
        EXPECT_TRUE(seen.host_id_sent);
      } else {
        ASSERT_EQ(seen.command_frames.size(), 2u);
        EXPECT_EQ(seen.command_frames[0], seen.command_frames[1]);
        EXPECT_EQ(seen.command_frames[0][0].value & 0x7E, 122);
        EXPECT_TRUE(seen.credential.empty());
      }
      EXPECT_EQ(run.param.VokBytes, length);
    }
  }
}

// With the answer forced to 1, the client sees 1 rotated right by the sum of
// the dummies the key received; every rotation from 0 to 15 occurs.
TEST(ComputeOperation, RotatesTheAnswerRightByTheDummySum) {
  // Collects each rotation seen; the loop stops early once all 16 have appeared.
  std::bitset<16> rotations;
  for (uint32_t seed = 1; seed < 4000 && !rotations.all(); ++seed) {
    KeyRun run(seed % 2 ? kNewerSerial : kOlderSerial, seed * 2654435761u);
    run.param.OpCode = 4;
    run.param.VokBytes = static_cast<uint16_t>(1 + seed % 64);
    // With the answer forced to 1, the output is a single set bit placed by the rotation.
    run.key.faults().tamper = [](const sim::SimOperation&, std::vector<uint8_t>* answer) {
      *answer = {0x01, 0x00, 0x00, 0x00};
    };
    ASSERT_EQ(run.Run(), 0);
    // The client keeps only the low four bits of the dummy sum, so the key's full sum is masked
    // the same way here.
    const uint8_t s = run.key.last_operation().rotation_sum & 15;
    ASSERT_EQ(LoadLe32(run.out.data()), RotateRight(1, s)) << "seed " << seed;
    rotations.set(s);
  }
  EXPECT_TRUE(rotations.all()) << rotations;
  // The worked case: a sum of 19 rotates by 3.
  EXPECT_EQ(RotateRight(1, 19 & 15), 0x20000000u);
}

TEST(ComputeOperation, OneByteGoesAsOneOrTwoItems) {
  int with_dummy = 0;
  for (uint32_t seed = 0; seed < 64; ++seed) {
    KeyRun run(kNewerSerial, seed);
    run.param.OpCode = 4;
    run.param.VokBytes = 1;
    run.param.Data[0] = 0x5C;
    ASSERT_EQ(run.Run(), 0);
    const auto& frames = run.key.last_operation().data_frames;
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0].size() == 1 || frames[0].size() == 2);
    EXPECT_EQ(frames[0].back().value, 0x5C);
    EXPECT_EQ(frames[0].back().tag & 7, 7);
    if (frames[0].size() == 2) {
      ++with_dummy;
      // A dummy is only made when r64 & 3 == 1, so r64 & 7 is 1 or 5 and its tag (r64 & 7) | 4 is
      // always 5.
      EXPECT_EQ(frames[0][0].tag, 5);
      EXPECT_EQ(frames[0][0].value & 3, 1);
    }
  }
  EXPECT_GT(with_dummy, 0);
  EXPECT_LT(with_dummy, 64);
}

TEST(ByteFrameOperation, SendsTheByteWithTag3AndChecksTheAcknowledgement) {
  struct Case {
    std::vector<uint8_t> answer;
    int expected;
  };
  const Case cases[] = {
      {{0xAA, 0x55}, 0}, {{0x55, 0xAA}, 10081}, {{0xAA, 0x56}, 10081}, {{0x00, 0x55}, 10081}};
  for (const Case& c : cases) {
    KeyRun run(kNewerSerial, 5);
    run.param.OpCode = 8;
    run.param.Data[0] = 0xE3;
    run.key.faults().tamper = [&](const sim::SimOperation&, std::vector<uint8_t>* answer) {
      *answer = c.answer;
    };
    EXPECT_EQ(run.Run(), c.expected);
    EXPECT_EQ(run.out[0], c.answer[0]) << "the reply stays in the output area";
    EXPECT_EQ(run.out[1], c.answer[1]);
    const sim::SimOperation& seen = run.key.last_operation();
    EXPECT_EQ(seen.byte_value, 0xE3);
    // The commands go twice, then the byte as a third command frame holding one item, 0xE3 with
    // tag 3.
    ASSERT_EQ(seen.command_frames.size(), 3u);
    EXPECT_EQ(seen.command_frames[0], seen.command_frames[1]);
    ASSERT_EQ(seen.command_frames[2].size(), 1u);
    EXPECT_EQ(seen.command_frames[2][0], (sim::CommandItem{0xE3, 3}));
    EXPECT_TRUE(seen.credential.empty());
  }
}

TEST(AddressOperations, WindowOperationsCarryTheirAddressAndReadNothing) {
  struct Case {
    uint8_t op;
    uint16_t addr;
    uint16_t key_address;
  };
  // The cases expect a fixed base plus the low byte of VokAddr: operation 17 uses 768, so 0x0010
  // maps to 0x310 and 0xAB00 to 768; operation 18 uses 1027, so 0x12FF maps to 1027 + 255.
  const Case cases[] = {
      {17, 0x0010, 0x310}, {18, 0x0010, 1043}, {17, 0xAB00, 768}, {18, 0x12FF, 1027 + 255}};
  for (uint32_t serial : {kOlderSerial, kNewerSerial}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << " serial " << serial);
      KeyRun run(serial, 77);
      run.param.OpCode = c.op;
      run.param.VokAddr = c.addr;
      run.key.memory()[c.key_address] = 0x41;
      ASSERT_EQ(run.Run(), 0);
      EXPECT_EQ(run.key.last_operation().address, c.key_address);
      // The simulated key is expected to turn the seeded 0x41 into 0x42 for operation 17 and clear
      // it for 18.
      EXPECT_EQ(run.key.memory()[c.key_address], c.op == 17 ? 0x42 : 0x00);
      // With no data bytes RunAddressOperation returns right after the address credentials, so no
      // data frame goes out.
      EXPECT_EQ(run.link.in_count(), 0u) << "no reply is read";
      EXPECT_TRUE(run.key.last_operation().data_frames.empty());
      EXPECT_EQ(run.param.VokAddr, c.addr);
    }
  }
}

}  // namespace
}  // namespace korvelin
