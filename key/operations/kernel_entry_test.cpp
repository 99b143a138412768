// KernelEntry: command items, the entry step for unknown codes, the guards
// that keep every sequence inside Data, the output area and the scratch area,
// the stage code of a failure at every transfer of every operation, and the
// exact traffic of a few runs (golden traces).

#include "key/operations/kernel_entry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "key/viviro.h"
#include "testing/key_run_testing.h"
#include "testing/testing_link.h"

namespace korvelin {
namespace {

using testing::MakeTestContext;
using testing::TestLink;

TEST(CommandItems, TakeCodeRandomBitsAndIndexInDrawOrder) {
  for (uint32_t seed : {0u, 1u, 0xDEADBEEFu, 0x80000000u, 12345u}) {
    SCOPED_TRACE(seed);
    KeyParam param{};
    KeyContext ctx{};
    ctx.Param = &param;
    ctx.RandState = seed;
    KeyContext draws = ctx;  // the same generator, drawn by hand

    SendBuffer buffer{};
    BuildCommandFrame(&ctx, &buffer, Once({{4}, {8, true}, {10, true}, {114}}));
    ASSERT_EQ(buffer.Count, 4);
    EXPECT_EQ(buffer.Mode, 0);

    const struct {
      uint8_t code;
      uint8_t random_mask;
    } expected[] = {{4, 0x81}, {8, 0x80}, {10, 0x80}, {114, 0x81}};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto r1 = static_cast<uint8_t>(VUZARandom(&draws, 256));
      const auto r2 = static_cast<uint8_t>(VUZARandom(&draws, 256));
      EXPECT_EQ(ItemValue(buffer, i), expected[i].code | (r1 & expected[i].random_mask)) << i;
      EXPECT_EQ(ItemTag(buffer, i), (r2 & 0xF8) | i) << i;
    }
    EXPECT_EQ(ctx.RandState, draws.RandState) << "exactly two draws per item";
  }
}

KeyParam MakeParam(uint8_t op, uint32_t serial, uint16_t bytes) {
  KeyParam param{};
  param.OpCode = op;
  param.Serial = serial;
  param.VokBytes = bytes;
  return param;
}

TEST(KernelEntryStart, UnknownCodesSendOnlyTheOpeningFrame) {
  for (int op : {0, 12, 19, 23, 24, 25, 27, 29, 31, 44, 46, 59, 63, 65, 200, 255}) {
    SCOPED_TRACE(op);
    KeyParam param = MakeParam(static_cast<uint8_t>(op), 871440, 4);
    std::array<uint8_t, kOutputSize> out{};
    TestLink link;
    KeyContext ctx = MakeTestContext(&link, &param, out.data(), 99);
    ctx.FillSum = 0x5A;
    EXPECT_EQ(KernelEntry(&ctx), 8000);
    // The opening frame is 16 or 24 bytes.
    EXPECT_TRUE(link.sent.size() == 2 || link.sent.size() == 3) << link.sent.size();
    EXPECT_EQ(link.reads, 0u);
    EXPECT_EQ(ctx.FillSum, 0) << "cleared at entry";
  }
}

TEST(KernelEntryStart, OpeningFrameFailureGives31ForEveryCode) {
  for (int op = 0; op < 256; ++op) {
    KeyParam param = MakeParam(static_cast<uint8_t>(op), 871439, 4);
    std::array<uint8_t, kOutputSize> out{};
    TestLink link;
    link.fail_send_at = 1;
    KeyContext ctx = MakeTestContext(&link, &param, out.data(), 3);
    EXPECT_EQ(KernelEntry(&ctx), 31) << op;
    EXPECT_EQ(link.sent.size(), 2u) << op;
  }
}

struct GuardCase {
  uint8_t op;
  uint32_t serial;
  uint16_t bytes;
  bool refused;
};

// Counts that would read past Data, overrun the scratch area or ask for a
// sequential reply the reader cannot count are refused before any traffic.
const GuardCase kGuardCases[] = {
    {2, 871440, 255, false},  {2, 871440, 256, true},   {13, 871439, 256, true},
    {3, 871440, 256, false},  {3, 871440, 257, true},   {6, 871439, 300, true},
    {10, 871440, 257, true},  {14, 871440, 256, false}, {14, 871440, 257, true},
    {21, 871440, 999, true},  {26, 871439, 257, true},  {7, 871439, 257, true},
    {7, 871440, 9999, false},  // the newer sequence sends four bytes whatever it gets
    {4, 871440, 64, false},   {4, 871440, 65, true},    {4, 871439, 256, true},
};

TEST(KernelEntryGuards, CountsBeyondTheWorkAreasAreRefusedBeforeAnyTraffic) {
  for (const GuardCase& c : kGuardCases) {
    SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << " count " << c.bytes);
    KeyParam param = MakeParam(c.op, c.serial, c.bytes);
    std::array<uint8_t, kOutputSize> out{};
    TestLink link;
    link.fail_send_at = 0;  // a run that is not refused stops at the first block
    KeyContext ctx = MakeTestContext(&link, &param, out.data(), 3);
    const int result = KernelEntry(&ctx);
    if (c.refused) {
      EXPECT_EQ(result, 6);
      EXPECT_TRUE(link.sent.empty());
      EXPECT_EQ(ctx.RandState, 3u);
    } else {
      EXPECT_EQ(result, 31);
    }
  }
}

using testing::KeyOperations;
using testing::KeyRun;
using testing::kNewerSerial;
using testing::kOlderSerial;
using testing::SetStandardRequest;

// The stage codes a failure can produce, in the order the operation's
// transfers go through the stages (VUZAKernelEntry's codes).
std::vector<int> ExpectedStages(uint8_t op, bool newer) {
  switch (op) {
    case 1:
    case 5:
    case 9:
    case 11:
    case 20:
    case 22:
    case 30:
    case 45:
      return {10031, 10041, 10082};
    case 2:
    case 13:
    case 8:
    case 60:
      return {10031, 10041, 10101, 10082};
    case 3:
    case 6:
    case 7:
    case 10:
    case 14:
    case 21:
    case 25:
    case 26:
      return {10031, 10041, 10101, 10081};
    case 4:
      if (newer) return {10031, 10041, 10101, 10081, 10082};
      return {10031, 10041, 10081, 10082};
    case 15:
    case 16:
      return {10031, 10041, 10101, 10081, 10082, 10031, 10041, 10101, 10081, 10082};
    case 17:
    case 18:
      return {10031, 10041, 10101};
    case 61:
    case 62:
      return {10031, 10041, 10101, 10081, 10082};
    case 64:
      return {10031, 10041, 19000, 10081, 10082};
    default:
      return {};
  }
}

struct StageRun {
  int code;
  std::size_t transfers;
};

TEST(FailureInjection, EveryTransferOfEveryOperationFailsWithItsStageAndEndsTheRun) {
  for (uint32_t serial : {kOlderSerial, kNewerSerial}) {
    for (uint8_t op : KeyOperations(serial)) {
      SCOPED_TRACE(::testing::Message() << "serial " << serial << " op " << int(op));
      const uint32_t seed = 0x51ED0000u + op;
      KeyRun baseline(serial, seed);
      SetStandardRequest(&baseline.param, op);
      const KeyParam request = baseline.param;
      ASSERT_EQ(baseline.Run(), 0);
      const std::size_t transfers = baseline.link.trace.size();
      ASSERT_GT(transfers, 0u);

      std::vector<StageRun> stages;
      for (std::size_t i = 0; i < transfers; ++i) {
        SCOPED_TRACE(::testing::Message() << "failing transfer " << i);
        KeyRun run(serial, seed);
        run.param = request;
        run.link.fail_at = static_cast<long>(i);
        const int result = run.Run();

        // Nothing retried, nothing sent after the failure.
        ASSERT_EQ(run.link.trace.size(), i + 1);
        EXPECT_FALSE(run.link.trace.back().ok);
        EXPECT_EQ(run.link.trace.back().out, baseline.link.trace[i].out);
        EXPECT_EQ(result == 10082, !baseline.link.trace[i].out) << "only reads fail with 82";
        EXPECT_EQ(std::memcmp(&run.param, &request, sizeof request), 0) << "record not restored";
        EXPECT_EQ(run.ctx.OutData, run.out.data());
        if (op == 5 || op == 9) {
          for (uint8_t b : run.out) ASSERT_EQ(b, testing::kOutputFill) << "scratch reply leaked";
        }
        if (op == 15 || op == 16) {
          for (int k = 8; k < 16; ++k) EXPECT_EQ(run.out[k], testing::kOutputFill) << k;
        }
        if (stages.empty() || stages.back().code != result) {
          stages.push_back({result, 1});
        } else {
          ++stages.back().transfers;
        }
      }

      std::vector<int> codes;
      for (const StageRun& s : stages) codes.push_back(s.code);
      EXPECT_EQ(codes, ExpectedStages(op, IsNewerKey(serial)));
      // The opening frame is two or three blocks; Send_HostID exactly one.
      ASSERT_FALSE(stages.empty());
      EXPECT_TRUE(stages[0].transfers == 2 || stages[0].transfers == 3) << stages[0].transfers;
      if (op == 60 || op == 64) {
        ASSERT_GE(stages.size(), 3u);
        EXPECT_EQ(stages[2].transfers, 1u);
      }
    }
  }
}

std::vector<std::string> HexLines(const std::vector<std::array<uint8_t, 8>>& blocks) {
  std::vector<std::string> lines;
  for (const auto& block : blocks) {
    char line[3 * 8];
    for (std::size_t i = 0; i < 8; ++i) {
      std::snprintf(line + 3 * i, 4, i == 7 ? "%02X" : "%02X ", block[i]);
    }
    lines.emplace_back(line);
  }
  return lines;
}

struct GoldenCase {
  const char* name;
  uint8_t op;
  uint32_t serial;
  uint32_t rand_state;
  uint16_t addr;
  uint16_t bytes;
};

// The operations whose host-side draws differ most: command frames sent once
// and twice, every credential layout, chunked data, operation 4's item list,
// two passes and the host frames.
const GoldenCase kGoldenCases[] = {
    {"op01_older", 1, kOlderSerial, 0, 0, 0},
    {"op02_newer", 2, kNewerSerial, 1, 17, 45},
    {"op03_newer_45_bytes", 3, kNewerSerial, 0x12345678, 120, 45},
    {"op04_newer_64_bytes", 4, kNewerSerial, 7, 0, 64},
    {"op04_older_5_bytes", 4, kOlderSerial, 8, 0, 5},
    {"op07_newer", 7, kNewerSerial, 9, 0, 0},
    {"op13_older", 13, kOlderSerial, 10, 3000, 41},
    {"op15_older_two_passes", 15, kOlderSerial, 11, 0x0305, 0},
    {"op62_newer", 62, kNewerSerial, 12, 0, 0},
    {"op64_newer", 64, kNewerSerial, 13, 0, 16},
};

std::string GoldenPath(const char* name) {
  return std::string(KORVELIN_SOURCE_DIR) + "/key/operations/testdata/" + name + ".txt";
}

// Runs a golden case and returns the blocks the host sent.
std::vector<std::array<uint8_t, 8>> GoldenTraffic(const GoldenCase& c, int* result) {
  KeyRun run(c.serial, c.rand_state);
  SetStandardRequest(&run.param, c.op);
  run.param.VokAddr = c.addr;
  run.param.VokBytes = c.bytes;
  *result = run.Run();
  return run.OutBlocks();
}

// The files under key/testdata pin the order of every random draw: a change
// of any draw order changes the bytes on the link. To regenerate them on
// purpose, after checking the link's worked examples still pass, run
//   KORVELIN_REGENERATE_GOLDEN=1 kernel_entry_test --gtest_filter='GoldenTraces.*'
// and review the diff.
TEST(GoldenTraces, HostTrafficMatchesTheRecordedBytes) {
  const bool regenerate = std::getenv("KORVELIN_REGENERATE_GOLDEN") != nullptr;
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    int result = -1;
    const std::vector<std::string> lines = HexLines(GoldenTraffic(c, &result));
    ASSERT_EQ(result, 0);
    if (regenerate) {
      std::ofstream file(GoldenPath(c.name));
      file << "# Host-to-key blocks of operation " << int(c.op) << ", serial " << c.serial
           << ", RandState " << c.rand_state << ", VokAddr " << c.addr << ", VokBytes " << c.bytes
           << " (standard request of key_run_testing.h).\n";
      for (const std::string& line : lines) file << line << "\n";
      ASSERT_TRUE(file.good());
      continue;
    }
    std::ifstream file(GoldenPath(c.name));
    ASSERT_TRUE(file.good()) << "missing " << GoldenPath(c.name);
    std::vector<std::string> recorded;
    for (std::string line; std::getline(file, line);) {
      if (!line.empty() && line[0] != '#') recorded.push_back(line);
    }
    ASSERT_EQ(lines.size(), recorded.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i], recorded[i]) << "block " << i;
  }
  if (regenerate) GTEST_SKIP() << "golden traces regenerated";
}

TEST(Determinism, SameStateAndParametersPutTheSameBytesOnTheLink) {
  for (uint32_t serial : {kOlderSerial, kNewerSerial}) {
    for (uint8_t op : KeyOperations(serial)) {
      SCOPED_TRACE(::testing::Message() << "serial " << serial << " op " << int(op));
      KeyRun first(serial, 0xABCD0000u + op, 1);
      KeyRun second(serial, 0xABCD0000u + op, 99);  // the key spreads its answers differently
      KeyRun other(serial, 0xABCD0001u + op, 1);
      for (KeyRun* run : {&first, &second, &other}) {
        SetStandardRequest(&run->param, op);
        ASSERT_EQ(run->Run(), 0);
      }
      EXPECT_EQ(first.OutBlocks(), second.OutBlocks());
      EXPECT_EQ(first.ctx.RandState, second.ctx.RandState);
      EXPECT_NE(first.OutBlocks(), other.OutBlocks());
    }
  }
}

}  // namespace
}  // namespace korvelin
