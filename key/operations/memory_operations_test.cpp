// Memory operations against the simulated key: command frames of each key
// generation, what the credential frame announces, and how writes are cut
// into data frames.

#include <gtest/gtest.h>

#include <vector>

#include "key/viviro.h"
#include "testing/key_run_testing.h"

namespace korvelin {
namespace {

using testing::KeyRun;
using testing::kNewerSerial;
using testing::kOlderSerial;

// Masks each command value with 0x7E, keeping bits 1 to 6: bits 7 and 0 come from the random byte,
// so 0x79 and 0xF8 both read as 120.
std::vector<uint8_t> Codes(const std::vector<sim::CommandItem>& items) {
  std::vector<uint8_t> codes;
  for (const sim::CommandItem& item : items) codes.push_back(item.value & 0x7E);
  return codes;
}

// One expected command frame: the masked codes for operation `op` on a key of `serial`, and how
// many password bytes the key sees.
struct FrameCase {
  uint8_t op;
  uint32_t serial;
  std::vector<uint8_t> codes;
  uint8_t password_bytes;
};

TEST(MemoryOperations, CommandFrameOnceThenCredentialsByGeneration) {
  // Operation 6 shares the cell-write codes of operation 3, and operation 25 shows the four codes
  // of operation 14, which carries it out.
  const FrameCase cases[] = {
      {2, kOlderSerial, {120}, 2},
      {2, kNewerSerial, {4, 10}, 4},
      {3, kOlderSerial, {124}, 2},
      {3, kNewerSerial, {4, 12, 42, 114}, 4},
      {6, kOlderSerial, {124}, 2},
      {26, kNewerSerial, {4, 12, 42, 114}, 4},
      {13, kOlderSerial, {4, 16}, 2},
      {13, kNewerSerial, {4, 16}, 4},
      {14, kOlderSerial, {4, 18, 84, 44}, 2},
      {25, kNewerSerial, {4, 18, 84, 44}, 4},
  };
  for (const FrameCase& c : cases) {
    // Twenty seeds per case vary the random bits, which the masked comparison must not see.
    for (uint32_t seed = 0; seed < 20; ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << "op " << int(c.op) << " serial " << c.serial << " seed " << seed);
      KeyRun run(c.serial, seed * 104729 + c.op);
      testing::SetStandardRequest(&run.param, c.op);
      ASSERT_EQ(run.Run(), 0);
      const sim::SimOperation& seen = run.key.last_operation();
      ASSERT_EQ(seen.command_frames.size(), 1u);
      EXPECT_EQ(Codes(seen.command_frames[0]), c.codes);
      if (c.op == 13) {
        // Code 16 is a bit7_only code, so its bit 0 stays clear on every seed.
        EXPECT_EQ(seen.command_frames[0][1].value & 1, 0) << "code 16 has no bit 0";
      }
      EXPECT_EQ(seen.password_bytes, c.password_bytes);
      EXPECT_EQ(seen.host_id_sent, IsNewerKey(c.serial));
    }
  }
}

TEST(MemoryOperations, WritesGoOutInFramesOfTwentyBytes) {
  struct Case {
    uint16_t bytes;
    std::vector<std::size_t> frames;
  };
  // Each data frame holds at most 20 bytes: 45 bytes go out as 20, 20 and 5, and 200 bytes as ten
  // full frames.
  const Case cases[] = {{1, {1}},
                        {20, {20}},
                        {21, {20, 1}},
                        {45, {20, 20, 5}},
                        {200, std::vector<std::size_t>(10, 20)}};
  for (uint32_t serial : {kOlderSerial, kNewerSerial}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "serial " << serial << " bytes " << c.bytes);
      KeyRun run(serial, c.bytes);
      run.param.OpCode = 3;
      run.param.VokBytes = c.bytes;
      ASSERT_EQ(run.Run(), 0);
      const sim::SimOperation& seen = run.key.last_operation();
      std::vector<std::size_t> sizes;
      for (const auto& frame : seen.data_frames) {
        sizes.push_back(frame.size());
        for (const sim::DataItem& item : frame) EXPECT_EQ(item.tag, 5);
      }
      EXPECT_EQ(sizes, c.frames);
      // The credential frame carries only the low byte of the count; every count here is below
      // 256, so it equals the count.
      EXPECT_EQ(seen.count, c.bytes & 0xFF);
      EXPECT_EQ(seen.data, std::vector<uint8_t>(run.param.Data, run.param.Data + c.bytes));
    }
  }
}

// Operation 7 on newer keys announces 0 bytes at 200 and then sends four.
TEST(MemoryOperations, NewerPairWriteAnnouncesNoBytesAndSendsFour) {
  KeyRun run(kNewerSerial, 7);
  run.param.OpCode = 7;
  run.param.VokAddr = 5;
  run.param.VokBytes = 9;
  ASSERT_EQ(run.Run(), 0);
  const sim::SimOperation& seen = run.key.last_operation();
  // The pair-swap mapping names cell 200 with count 0; the memory sequence then sends
  // newer_data_bytes, 4 bytes, with Data[0..1] and Data[2..3] exchanged.
  EXPECT_EQ(seen.address, 200);
  EXPECT_EQ(seen.count, 0);
  EXPECT_EQ(seen.data, (std::vector<uint8_t>{run.param.Data[2], run.param.Data[3],
                                             run.param.Data[0], run.param.Data[1]}));
  // These changes touch only the exchange's copy of the record, so the caller's address and count
  // stay as given.
  EXPECT_EQ(run.param.VokAddr, 5);
  EXPECT_EQ(run.param.VokBytes, 9);
}

// The largest window write: 256 bytes, whose count travels as 0.
TEST(MemoryOperations, WindowWriteOfAllOfData) {
  KeyRun run(kOlderSerial, 256);
  run.param.OpCode = 14;
  // Client address 31488 plus the window base of 1024 is key address 32512, so the 256 bytes fill
  // the last 256 cells of memory, as the check below expects.
  run.param.VokAddr = 31744 - 256;
  run.param.VokBytes = 256;
  ASSERT_EQ(run.Run(), 0);
  // 256 bytes in frames of 20 make twelve full frames and one of 16.
  EXPECT_EQ(run.key.last_operation().data_frames.size(), 13u);
  const auto memory = run.key.memory();
  EXPECT_EQ(std::vector<uint8_t>(memory.end() - 256, memory.end()),
            std::vector<uint8_t>(run.param.Data, run.param.Data + 256));
}

}  // namespace
}  // namespace korvelin
