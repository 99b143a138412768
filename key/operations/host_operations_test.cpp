// Host-identified operations 60, 61, 62 and 64 against the simulated key.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "key/viviro.h"
#include "testing/key_run_testing.h"

namespace korvelin {
namespace {

using testing::KeyRun;
using testing::kNewerSerial;
using testing::kOlderSerial;

std::vector<uint8_t> Slice(const uint8_t* p, std::size_t n) {
  return std::vector<uint8_t>(p, p + n);
}

// The lengths sit on the edges of IsUsedLength: 0 and 253 are unused, 1 and 252 are the ends of
// the used range, and 20 and 21 show a single full frame and then a full frame followed by a
// 1-byte frame.
TEST(SubCodeOperation, LengthsDecideDataFramesReplyAndRefresh) {
  for (uint8_t in_len : {0, 1, 20, 21, 252, 253}) {
    for (uint8_t out_len : {0, 1, 252, 253}) {
      SCOPED_TRACE(::testing::Message() << "InLen " << int(in_len) << " OutLen " << int(out_len));
      // The seed differs for each length pair; for example, InLen 20 and OutLen 1 give 100 + 140 +
      // 1 = 241.
      KeyRun run(kNewerSerial, 100u + in_len * 7 + out_len, in_len + 1);
      run.param.OpCode = 62;
      // RunHostLengths overwrites VokBytes with InLen or OutLen, but only in the exchange's copy,
      // so the caller's record must still hold 5 afterwards.
      run.param.VokBytes = 5;
      run.param.Data[0] = sim::kSubCodeEcho;
      run.param.Data[1] = 0x21;
      run.param.Data[2] = in_len;
      run.param.Data[3] = out_len;
      const KeyParam before = run.param;
      ASSERT_EQ(run.Run(), 0);

      const sim::SimOperation& seen = run.key.last_operation();
      EXPECT_EQ(seen.in_len, in_len);
      EXPECT_EQ(seen.out_len, out_len);
      EXPECT_EQ(seen.sub_code[0], sim::kSubCodeEcho);
      EXPECT_EQ(seen.sub_code[1], 0x21);
      // These mirror IsUsedLength, with 252 as the upper bound.
      const bool has_input = in_len >= 1 && in_len <= 252;
      const bool has_output = out_len >= 1 && out_len <= 252;
      // Input bytes go from Data[4] in frames of 20, the remainder last.
      std::vector<std::size_t> frame_sizes;
      for (const auto& frame : seen.data_frames) frame_sizes.push_back(frame.size());
      std::vector<std::size_t> expected_sizes;
      // InLen 21 gives frames of 20 and 1, and InLen 45 gives 20, 20 and 5. An unused InLen means
      // SendDataChunked is never called, so there are no data frames at all.
      for (int left = has_input ? in_len : 0; left > 0; left -= 20) {
        expected_sizes.push_back(left > 20 ? 20 : left);
      }
      EXPECT_EQ(frame_sizes, expected_sizes);
      EXPECT_EQ(seen.data, has_input ? Slice(before.Data + 4, in_len) : std::vector<uint8_t>{});

      // Only the first OutLen bytes of the output area change; the rest keep the fill byte.
      std::vector<uint8_t> expected_out(kOutputSize, testing::kOutputFill);
      if (has_output) {
        const std::vector<uint8_t> answer =
            sim::SubCodeAnswer(kNewerSerial, sim::kSubCodeEcho, 0x21, seen.data, out_len);
        std::memcpy(expected_out.data(), answer.data(), answer.size());
      }
      EXPECT_EQ(Slice(run.out.data(), kOutputSize), expected_out);
      EXPECT_EQ(run.link.in_count() > 0, has_output);
      EXPECT_EQ(run.link.identity_requests, has_output ? 0u : 1u) << "refresh only without reply";
      // The whole request record must match the snapshot taken before the run.
      EXPECT_EQ(std::memcmp(&run.param, &before, sizeof before), 0);
    }
  }
}

// The older key follows the same path; its frame carries the full 32-bit password and the host
// identifier. InLen 3 sends 10, 20 and 30, and OutLen 2 reads back two answer bytes from the
// simulated sum sub-code.
TEST(SubCodeOperation, CarriesHostIdentifierAndFullPasswordOnOlderKeysToo) {
  KeyRun run(kOlderSerial, 3);
  run.key.set_password(0xA1B2C3D4);
  run.key.set_host_id(0x5E);
  run.param.OpCode = 62;
  run.param.Password = 0xA1B2C3D4;
  run.param.HostID = 0x5E;
  run.param.Data[0] = sim::kSubCodeSum;
  run.param.Data[1] = 1;
  run.param.Data[2] = 3;
  run.param.Data[3] = 2;
  run.param.Data[4] = 10;
  run.param.Data[5] = 20;
  run.param.Data[6] = 30;
  ASSERT_EQ(run.Run(), 0);
  EXPECT_EQ(run.out[0], 61);
  EXPECT_EQ(run.out[1], 0);
  EXPECT_EQ(run.key.last_operation().password, 0xA1B2C3D4u);
  EXPECT_EQ(run.key.last_operation().host_id, 0x5E);
}

// Operation 60 reads the 16 bytes at key memory 224 to 239 whatever VokBytes holds, including 0
// and 65535, so the 17th output byte keeps the fill.
TEST(HostIdentityOperation, AlwaysReadsSixteenBytes) {
  for (uint16_t count : {0, 3, 16, 200, 65535}) {
    KeyRun run(kNewerSerial, count);
    run.param.OpCode = 60;
    run.param.VokBytes = count;
    for (int i = 0; i < 16; ++i) run.key.memory()[224 + i] = static_cast<uint8_t>(0x80 + i);
    ASSERT_EQ(run.Run(), 0) << count;
    EXPECT_EQ(Slice(run.out.data(), 17), [] {
      std::vector<uint8_t> v;
      for (int i = 0; i < 16; ++i) v.push_back(static_cast<uint8_t>(0x80 + i));
      v.push_back(testing::kOutputFill);
      return v;
    }());
    // The count changed by the sequence belongs to the exchange's copy only.
    EXPECT_EQ(run.param.VokBytes, count);
  }
}

// A password off by one or a different host identifier both give 10301 on both kinds of key.
TEST(HostPasswordOperation, StatusByteDecides) {
  struct Case {
    uint32_t password;
    uint8_t host_id;
    int expected;
  };
  const Case cases[] = {
      {0x01020304, 0x11, 0}, {0x01020305, 0x11, 10301}, {0x01020304, 0x12, 10301}};
  for (uint32_t serial : {kOlderSerial, kNewerSerial}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "serial " << serial << " password " << c.password
                                        << " host " << int(c.host_id));
      KeyRun run(serial, 21);
      run.key.set_password(0x01020304);
      run.key.set_host_id(0x11);
      run.param.OpCode = 61;
      run.param.Password = c.password;
      run.param.HostID = c.host_id;
      // This takes a snapshot of the 16-byte record before the run, so the test can check that a
      // refused operation leaves it untouched.
      const std::vector<uint8_t> record(run.key.memory().begin() + 224,
                                        run.key.memory().begin() + 240);
      EXPECT_EQ(run.Run(), c.expected);
      EXPECT_EQ(run.out[0] != 0, c.expected != 0) << "the status byte stays in the output";
      EXPECT_EQ(run.out[1], testing::kOutputFill) << "the status byte is the only answer";
      const std::vector<uint8_t> after(run.key.memory().begin() + 224,
                                       run.key.memory().begin() + 240);
      // Only an accepted operation overwrites memory 224 to 239, and then with Data[0..16).
      EXPECT_EQ(after, c.expected == 0 ? Slice(run.param.Data, 16) : record);
    }
  }
}

// The tamper hook replaces the key's four answer bytes, and kReversed flips them in place, so 11
// 22 33 44 arrives as 44 33 22 11. The fifth byte is never written.
TEST(HostComputeOperation, ReversesTheFourAnswerBytes) {
  KeyRun run(kNewerSerial, 64);
  run.param.OpCode = 64;
  run.param.VokBytes = 16;
  run.key.faults().tamper = [](const sim::SimOperation&, std::vector<uint8_t>* answer) {
    *answer = {0x11, 0x22, 0x33, 0x44};
  };
  ASSERT_EQ(run.Run(), 0);
  EXPECT_EQ(Slice(run.out.data(), 5),
            (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, testing::kOutputFill}));
  // The 16 data bytes come straight from Data.
  EXPECT_EQ(run.key.last_operation().data, Slice(run.param.Data, 16));
  EXPECT_TRUE(run.key.last_operation().host_id_sent);
  EXPECT_EQ(run.key.last_operation().password_bytes, 0) << "Send_HostID carries no password";
}

}  // namespace
}  // namespace korvelin
