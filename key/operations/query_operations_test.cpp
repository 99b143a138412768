// Query operations against the simulated key: their command frames, the
// acknowledgement check of operation 1 and what operations 5 and 9 pass on.

#include <gtest/gtest.h>

#include <vector>

#include "key/viviro.h"
#include "testing/key_run_testing.h"

namespace korvelin {
namespace {

using testing::KeyRun;
using testing::kNewerSerial;
using testing::kOlderSerial;

// One row per query operation: codes[i] is what item i's value must show once bit 0 and bit 7 are
// masked off, and bit7_only[i] says whether bit 0 of that item must stay clear.
struct QueryFrame {
  uint8_t op;
  std::vector<uint8_t> codes;
  std::vector<bool> bit7_only;
};

TEST(QueryOperations, SendTheirCommandFrameTwiceWithTheListedCodes) {
  const QueryFrame frames[] = {
      {1, {6}, {false}},
      {5, {4, 8, 2}, {false, false, false}},
      {9, {4, 8, 2}, {false, false, false}},
      {11, {4, 8, 8}, {false, false, false}},
      {20, {4, 8, 4}, {false, false, false}},
      {45, {4, 8, 4}, {false, false, false}},
      {22, {4, 8, 10}, {false, true, true}},
      {30, {4, 8, 6}, {false, false, false}},
  };
  // Every operation runs under both serials and 40 seeds each, so bits that vary by seed are seen
  // in both states.
  for (uint32_t serial : {kOlderSerial, kNewerSerial}) {
    for (const QueryFrame& f : frames) {
      // Records, across all 40 seeds, whether item i ever had bit 0 set; three entries suffice
      // because every listed frame has at most three items.
      bool bit0_seen[3] = {};
      for (uint32_t seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "op " << int(f.op) << " seed " << seed);
        KeyRun run(serial, seed * 7919);
        run.param.OpCode = f.op;
        ASSERT_EQ(run.Run(), 0);
        const sim::SimOperation& seen = run.key.last_operation();
        ASSERT_EQ(seen.command_frames.size(), 2u);
        EXPECT_EQ(seen.command_frames[0], seen.command_frames[1]);
        ASSERT_EQ(seen.command_frames[0].size(), f.codes.size());
        for (std::size_t i = 0; i < f.codes.size(); ++i) {
          const sim::CommandItem& item = seen.command_frames[0][i];
          // Masking with 0x7E drops bit 0 and bit 7; for example a value of 0x89 with code 8
          // passes, since 0x89 & 0x7E is 0x08.
          EXPECT_EQ(item.value & 0x7E, f.codes[i]) << "item " << i;
          // The low three bits of the tag give the item's position in the frame.
          EXPECT_EQ(item.tag & 7, i) << "item " << i;
          if (f.bit7_only[i]) {
            EXPECT_EQ(item.value & 1, 0) << "item " << i;
          }
          if (item.value & 1) bit0_seen[i] = true;
        }
        EXPECT_TRUE(seen.credential.empty());
      }
      // Unflagged items must have shown bit 0 set under at least one seed, and flagged ones never.
      for (std::size_t i = 0; i < f.codes.size(); ++i) {
        EXPECT_EQ(bit0_seen[i], !f.bit7_only[i]) << "op " << int(f.op) << " item " << i;
      }
    }
  }
}

TEST(QueryOperations, PingChecksTheAcknowledgementAndKeepsTheReply) {
  struct Case {
    std::vector<uint8_t> answer;
    int expected;
  };
  // Only AA 55 is accepted; a wrong second byte and swapped bytes both end as 10081, the exchanged
  // bad-acknowledgement code.
  const Case cases[] = {{{0xAA, 0x55}, 0}, {{0xAA, 0x56}, 10081}, {{0x55, 0xAA}, 10081}};
  for (const Case& c : cases) {
    KeyRun run(kOlderSerial, 1);
    run.param.OpCode = 1;
    run.key.faults().tamper = [&](const sim::SimOperation&, std::vector<uint8_t>* answer) {
      *answer = c.answer;
    };
    EXPECT_EQ(run.Run(), c.expected);
    // The two reply bytes reach the output even when the check fails, and byte 2 keeps the fill,
    // so exactly two bytes are written.
    EXPECT_EQ(run.out[0], c.answer[0]);
    EXPECT_EQ(run.out[1], c.answer[1]);
    EXPECT_EQ(run.out[2], testing::kOutputFill);
  }
}

// Operations 5 and 9 read three answers through the scratch area and pass on
// only some of them; the rest of the output area is untouched.
TEST(QueryOperations, IdentityQueriesPassOnTheirBytesOnly) {
  for (uint8_t op : {5, 9}) {
    KeyRun run(kNewerSerial, op);
    run.param.OpCode = op;
    run.key.faults().tamper = [](const sim::SimOperation&, std::vector<uint8_t>* answer) {
      *answer = {0x31, 0x32, 0x33};
    };
    ASSERT_EQ(run.Run(), 0);
    // Operation 5 passes on the second and third answers and operation 9 only the first; every
    // other byte must keep the fill.
    std::vector<uint8_t> expected(kOutputSize, testing::kOutputFill);
    if (op == 5) {
      expected[0] = 0x32;
      expected[1] = 0x33;
    } else {
      expected[0] = 0x31;
    }
    EXPECT_EQ(std::vector<uint8_t>(run.out.begin(), run.out.end()), expected) << int(op);
    // After the run, OutData points at the caller's buffer again, not at the scratch area.
    EXPECT_EQ(run.ctx.OutData, run.out.data());
  }
}

}  // namespace
}  // namespace korvelin
