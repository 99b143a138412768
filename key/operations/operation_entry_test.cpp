// VUZAKernelEntry: every check boundary, the operations answered without the
// key, every operation code against a simulated key of each generation, and
// what the writes leave for the reads to find.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "key/viviro.h"
#include "testing/key_run_testing.h"
#include "testing/testing_link.h"

namespace korvelin {
namespace {

using testing::MakeTestContext;
using testing::TestLink;

// A request that passes every check reaches the key; the link here refuses
// the very first block, so such a request ends with the opening-frame code.
constexpr int kReachedKey = 10031;

// One request and the result VUZAKernelEntry must give for it; `data0` goes to Data[0], where
// operation 21 takes the new model.
struct CheckCase {
  const char* what;
  uint32_t serial;
  uint8_t model;
  uint8_t op;
  uint16_t addr;
  uint16_t bytes;
  uint8_t data0;
  int expected;
};

// The model check comes first: a key above 871439 naming a model above 15 gets 17000, even for an
// unknown code or a bad count. An unknown code gets 18000 only after that check passes.
const CheckCase kCheckCases[] = {
    // Model check: only keys above 871439, and before everything else.
    {"model 16 newer key", 871440, 16, 1, 0, 0, 0, 17000},
    {"model 16 newer key unknown op", 871440, 16, 0, 0, 0, 0, 17000},
    {"model 16 newer key op 65", 871440, 16, 65, 0, 0, 0, 17000},
    {"model 16 newer key bad count of op 4", 871440, 16, 4, 0, 0, 0, 17000},
    {"model 255 newer key", 900000, 255, 2, 0, 1, 0, 17000},
    {"model 15 newer key", 871440, 15, 1, 0, 0, 0, kReachedKey},
    {"model 16 at 871439 not checked", 871439, 16, 1, 0, 0, 0, kReachedKey},
    {"model 16 at 871439 unknown op", 871439, 16, 0, 0, 0, 0, 18000},
    // Operation 2, every key.
    {"op 2 end 200", 871440, 0, 2, 190, 10, 0, kReachedKey},
    {"op 2 end 201", 871440, 0, 2, 191, 10, 0, 6},
    {"op 2 count 0", 871440, 0, 2, 10, 0, 0, 6},
    {"op 2 count 200", 871439, 0, 2, 0, 200, 0, kReachedKey},
    {"op 2 no 16-bit wrap", 871440, 0, 2, 0xFFFF, 2, 0, 6},
    {"op 2 at cell 248", 871440, 0, 2, 248, 1, 0, 6},
    // Operation 3 up to 871438: every end above 200 refused.
    {"op 3 871438 end 200", 871438, 0, 3, 190, 10, 0, kReachedKey},
    {"op 3 871438 end 201", 871438, 0, 3, 200, 1, 0, 6},
    {"op 3 871438 upper cells", 871438, 0, 3, 248, 8, 0, 6},
    {"op 3 871438 count 0", 871438, 0, 3, 0, 0, 0, 6},
    // Operation 3 from 871439: cells 248..255 too, none of 200..247.
    {"op 3 871439 upper cells", 871439, 0, 3, 248, 8, 0, kReachedKey},
    {"op 3 871439 cell 247", 871439, 0, 3, 247, 1, 0, 6},
    {"op 3 871439 end 200", 871439, 0, 3, 190, 10, 0, kReachedKey},
    {"op 3 871439 end 257", 871439, 0, 3, 250, 7, 0, 6},
    {"op 3 871439 cell 255", 871439, 0, 3, 255, 1, 0, kReachedKey},
    {"op 3 871439 across 200", 871439, 0, 3, 199, 2, 0, 6},
    {"op 3 871439 count 0", 871439, 0, 3, 248, 0, 0, 6},
    {"op 3 871439 no 16-bit wrap", 871439, 0, 3, 0xFFFF, 2, 0, 6},
    {"op 3 871440 upper cells", 871440, 0, 3, 248, 8, 0, kReachedKey},
    // Operations 13 and 14: 871438 refused with 40 before any range check.
    {"op 13 871438", 871438, 0, 13, 0, 1, 0, 40},
    {"op 14 871438", 871438, 0, 14, 0, 1, 0, 40},
    {"op 13 871438 count 0", 871438, 0, 13, 0, 0, 0, 40},
    {"op 14 871438 count 300", 871438, 0, 14, 0, 300, 0, 40},
    {"op 13 871439", 871439, 0, 13, 0, 1, 0, kReachedKey},
    {"op 14 871439 last address", 871439, 0, 14, 31743, 1, 0, kReachedKey},
    {"op 13 871440 last address", 871440, 0, 13, 31743, 1, 0, kReachedKey},
    {"op 13 end 31745", 871440, 0, 13, 31743, 2, 0, 6},
    {"op 14 end 31745", 871440, 0, 14, 31744, 1, 0, 6},
    {"op 14 count 0", 871440, 0, 14, 5, 0, 0, 6},
    {"op 14 no 16-bit wrap", 871440, 0, 14, 0xFFFF, 1, 0, 6},
    // Mended: byte counts that do not fit Data or a sequential reply.
    {"op 13 count 255", 871440, 0, 13, 0, 255, 0, kReachedKey},
    {"op 13 count 256", 871440, 0, 13, 0, 256, 0, 6},
    {"op 14 count 256", 871440, 0, 14, 0, 256, 0, kReachedKey},
    {"op 14 count 257", 871440, 0, 14, 0, 257, 0, 6},
    {"op 25 count 256", 871438, 0, 25, 0, 256, 0, kReachedKey},
    {"op 25 count 257", 871440, 0, 25, 0, 257, 0, 6},
    {"op 25 count 0", 871440, 0, 25, 0, 0, 0, kReachedKey},
    {"op 25 address ignored", 871440, 0, 25, 0xFFFF, 256, 0, kReachedKey},
    // Byte counts of operations 4 and 64.
    {"op 4 count 0", 871440, 0, 4, 0, 0, 0, 6000},
    {"op 4 count 1", 871440, 0, 4, 0, 1, 0, kReachedKey},
    {"op 4 count 64", 871439, 0, 4, 0, 64, 0, kReachedKey},
    {"op 4 count 65", 871440, 0, 4, 0, 65, 0, 6000},
    {"op 64 count 15", 871440, 0, 64, 0, 15, 0, 6000},
    {"op 64 count 16", 871440, 0, 64, 0, 16, 0, kReachedKey},
    {"op 64 count 17", 871439, 0, 64, 0, 17, 0, 6000},
    // Answered without the key.
    {"op 8 older key", 871439, 0, 8, 0, 0, 0x77, 0},
    {"op 8 newer key", 871440, 0, 8, 0, 0, 0x77, kReachedKey},
    {"op 21 older key any model", 871439, 0, 21, 0, 0, 200, 0},
    {"op 21 newer key model 16", 871440, 0, 21, 0, 0, 16, 17000},
    {"op 21 newer key model 15", 871440, 0, 21, 0, 0, 15, kReachedKey},
    {"unknown op 0", 871440, 0, 0, 0, 0, 0, 18000},
    {"unknown op 12", 871439, 0, 12, 0, 0, 0, 18000},
    {"unknown op 19", 871440, 0, 19, 0, 0, 0, 18000},
    {"unknown op 63", 871440, 0, 63, 0, 0, 0, 18000},
    {"unknown op 65", 871440, 0, 65, 0, 0, 0, 18000},
    {"unknown op 255", 871439, 0, 255, 0, 0, 0, 18000},
};

// Data gets the pattern i*13+1, so that moved or swapped bytes differ from one another; Data[0] is
// then replaced by the case's byte.
KeyParam MakeParam(const CheckCase& c) {
  KeyParam param{};
  param.OpCode = c.op;
  param.Model = c.model;
  param.Serial = c.serial;
  param.VokAddr = c.addr;
  param.VokBytes = c.bytes;
  for (std::size_t i = 0; i < kDataSize; ++i) param.Data[i] = static_cast<uint8_t>(i * 13 + 1);
  param.Data[0] = c.data0;
  param.Password = 0x12345678;
  param.HostID = 0x42;
  return param;
}

TEST(OperationChecks, EveryBoundaryGivesItsCodeAndRefusalsSendNothing) {
  for (const CheckCase& c : kCheckCases) {
    SCOPED_TRACE(c.what);
    KeyParam param = MakeParam(c);
    const KeyParam before = param;
    std::array<uint8_t, kOutputSize> out{};
    out.fill(0xC5);
    TestLink link;
    // The link refuses the first send, so a request that passes every check stops at its opening
    // frame with kReachedKey.
    link.fail_send_at = 0;
    KeyContext ctx = MakeTestContext(&link, &param, out.data(), 0x1234);

    EXPECT_EQ(VUZAKernelEntry(&ctx), c.expected);

    if (c.expected == kReachedKey) {
      // The refused block is still recorded, so exactly one send shows that the checks let the
      // request through.
      EXPECT_EQ(link.sent.size(), 1u);
    } else {
      // A refusal must come before any traffic: nothing sent, nothing read and no random draw.
      EXPECT_TRUE(link.sent.empty());
      EXPECT_EQ(link.reads, 0u);
      EXPECT_EQ(ctx.RandState, 0x1234u) << "no draw without traffic";
    }
    // VUZAKernelEntry works on its own exchange record, so even requests that reach the key leave
    // the caller's bytes as they were.
    EXPECT_EQ(std::memcmp(&param, &before, sizeof param), 0) << "caller's record changed";
    EXPECT_EQ(ctx.OutData, out.data());
    // Without an answer from the key, every byte of the output buffer keeps its 0xC5 fill.
    for (uint8_t b : out) ASSERT_EQ(b, 0xC5) << "output written without an answer";
  }
}

using testing::ExpectedOutcome;
using testing::KeyRun;
using testing::kNewerSerial;
using testing::kOlderSerial;
using testing::SetStandardRequest;

// Copies the simulated memory so that a later state can be compared with it.
std::vector<uint8_t> MemoryOf(const sim::SimulatedKey& key) {
  return std::vector<uint8_t>(key.memory().begin(), key.memory().end());
}

// First differing index of two equally long byte strings, or -1.
long FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // When one string is a prefix of the other, the result is the shorter length: {1, 2} against {1,
  // 2, 3} gives 2.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

// Runs every code from 0 to 255, known or not, on both generations. Result, output, memory, model
// and identity requests are compared with the outcome that ExpectedOutcome computes from the
// record and memory taken before the run.
TEST(ClientOperations, EveryCodeOnBothGenerationsAnswersStoresAndRestores) {
  for (uint32_t serial : {kOlderSerial, kNewerSerial}) {
    for (int code = 0; code < 256; ++code) {
      const auto op = static_cast<uint8_t>(code);
      SCOPED_TRACE(::testing::Message() << "serial " << serial << " op " << code);
      // The seed is derived from the code and the serial, so each run draws different random bits.
      KeyRun run(serial, 0x9E3779B9u * (code + 1) + serial, code + 1);
      SetStandardRequest(&run.param, op);
      const KeyParam before = run.param;
      const std::vector<uint8_t> memory = MemoryOf(run.key);
      const testing::Expected expected = ExpectedOutcome(before, memory);
      const uint32_t rand_state = run.ctx.RandState;

      EXPECT_EQ(run.Run(), expected.result);

      EXPECT_EQ(run.out, expected.out);
      EXPECT_EQ(FirstDifference(MemoryOf(run.key), expected.memory), -1)
          << "first memory cell that differs";
      EXPECT_EQ(run.key.model(), expected.model);
      EXPECT_EQ(run.link.identity_requests, expected.identity_requests);
      // The caller's record must match byte for byte after every operation, including those whose
      // mapping rewrote address, code or Data on the exchange.
      EXPECT_EQ(std::memcmp(&run.param, &before, sizeof before), 0) << "record not restored";
      EXPECT_EQ(run.ctx.OutData, run.out.data());
      const sim::SimCounters& seen = run.key.counters();
      if (expected.traffic) {
        // The key's counters must show exactly the expected number of exchanges, each one
        // completed; the two-pass operations count two.
        EXPECT_EQ(seen.completed_operations, static_cast<uint64_t>(expected.exchanges));
        EXPECT_EQ(seen.operations, static_cast<uint64_t>(expected.exchanges));
        EXPECT_EQ(seen.malformed_frames, 0u);
        EXPECT_EQ(seen.in_refused, 0u);
        for (const sim::LinkTransfer& t : run.link.trace) EXPECT_TRUE(t.ok);
      } else {
        // Operations answered without the key, and refusals, leave no transfer and no random draw.
        EXPECT_TRUE(run.link.trace.empty());
        EXPECT_EQ(run.ctx.RandState, rand_state);
      }
    }
  }
}

// One client operation on an existing key; returns its result.
int RunOn(sim::SimulatedKey* key, uint8_t op, uint16_t addr, uint16_t bytes,
          const std::vector<uint8_t>& data, std::array<uint8_t, kOutputSize>* out,
          uint32_t rand_state) {
  // Each call builds a fresh record with the key's current serial and model, so a model changed by
  // operation 21 is the one later requests name.
  KeyParam param{};
  param.OpCode = op;
  param.Serial = key->serial();
  param.Model = key->model();
  param.VokAddr = addr;
  param.VokBytes = bytes;
  // At most kDataSize bytes are copied; the rest of Data stays zero.
  std::copy_n(data.begin(), std::min(data.size(), kDataSize), param.Data);
  // The output is zeroed so that bytes left by an earlier read cannot pass as this call's answer.
  out->fill(0);
  sim::SimLink link;
  link.key = key;
  KeyContext ctx{};
  ctx.Param = &param;
  ctx.OutData = out->data();
  ctx.RandState = rand_state;
  sim::AttachSimLink(&ctx, &link);
  return VUZAKernelEntry(&ctx);
}

// The bytes are start, start+step and so on, modulo 256: Bytes(3, 250, 7) gives 250, 1, 8.
std::vector<uint8_t> Bytes(std::size_t n, uint8_t start, uint8_t step) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i * step);
  return v;
}

std::vector<uint8_t> Head(const std::array<uint8_t, kOutputSize>& out, std::size_t n) {
  return std::vector<uint8_t>(out.begin(), out.begin() + n);
}

// What each write stores, read back by the client operations that reach the
// same cells.
TEST(ClientOperations, WritesReadBackAtTheirMappedAddresses) {
  for (uint32_t serial : {kOlderSerial, kNewerSerial}) {
    SCOPED_TRACE(serial);
    // One key serves the whole test, so each write stays in place for the reads that follow; its
    // model starts at 3.
    sim::SimulatedKey key(serial, 3, 0x0300, 7);
    std::array<uint8_t, kOutputSize> out{};
    // Each call gets the next random state.
    uint32_t seed = 1000;

    // 3 -> 2, low cells, in one and in several data frames.
    for (auto [addr, n] : {std::pair<uint16_t, uint16_t>{0, 1}, {10, 20}, {40, 21}, {0, 200}}) {
      const auto data = Bytes(n, static_cast<uint8_t>(addr + 1), 7);
      ASSERT_EQ(RunOn(&key, 3, addr, n, data, &out, ++seed), 0);
      ASSERT_EQ(RunOn(&key, 2, addr, n, {}, &out, ++seed), 0);
      EXPECT_EQ(Head(out, n), data) << "3/2 at " << addr << " count " << n;
    }
    // 14 -> 13, the whole window edge included.
    for (auto [addr, n] : {std::pair<uint16_t, uint16_t>{0, 1}, {31743 - 99, 100}, {5000, 255}}) {
      const auto data = Bytes(n, static_cast<uint8_t>(n), 3);
      ASSERT_EQ(RunOn(&key, 14, addr, n, data, &out, ++seed), 0);
      ASSERT_EQ(RunOn(&key, 13, addr, n, {}, &out, ++seed), 0);
      EXPECT_EQ(Head(out, n), data) << "14/13 at " << addr;
      // The window mapping adds 1024, so client address a lands at key cell 1024 + a; for example,
      // 5000 lands at 6024.
      EXPECT_EQ(key.memory()[1024 + addr], data[0]) << "client address 0 is key address 1024";
    }
    // 6 -> 30 (cells 204, 205).
    ASSERT_EQ(RunOn(&key, 6, 0, 0, {0x61, 0x62, 0x63}, &out, ++seed), 0);
    ASSERT_EQ(RunOn(&key, 30, 0, 0, {}, &out, ++seed), 0);
    EXPECT_EQ(Head(out, 2), (std::vector<uint8_t>{0x61, 0x62}));
    // 10 -> 22 (cell 203).
    ASSERT_EQ(RunOn(&key, 10, 0, 0, {0x7A, 0x7B}, &out, ++seed), 0);
    ASSERT_EQ(RunOn(&key, 22, 0, 0, {}, &out, ++seed), 0);
    EXPECT_EQ(out[0], 0x7A);
    // 26 -> 20 and 45 (cells 240..247).
    const auto label = Bytes(8, 0xC0, 1);
    // Operation 26 writes eight bytes at cells 240..247, and operations 20 and 45 each read eight
    // answers from there.
    ASSERT_EQ(RunOn(&key, 26, 0, 0, label, &out, ++seed), 0);
    for (uint8_t reader : {20, 45}) {
      ASSERT_EQ(RunOn(&key, reader, 0, 0, {}, &out, ++seed), 0);
      EXPECT_EQ(Head(out, 8), label) << int(reader);
    }
    // 7: newer keys take the pairs swapped at 200..203 (203 read by 22);
    // older keys write 206, 207, which no client read reaches.
    ASSERT_EQ(RunOn(&key, 7, 0, 0, {0x11, 0x22, 0x33, 0x44}, &out, ++seed), 0);
    if (IsNewerKey(serial)) {
      ASSERT_EQ(RunOn(&key, 22, 0, 0, {}, &out, ++seed), 0);
      // After the swap, 0x33, 0x44, 0x11 and 0x22 land at cells 200..203, so cell 203 holds 0x22.
      EXPECT_EQ(out[0], 0x22);
      EXPECT_EQ(std::vector<uint8_t>(key.memory().begin() + 200, key.memory().begin() + 204),
                (std::vector<uint8_t>{0x33, 0x44, 0x11, 0x22}));
    } else {
      EXPECT_EQ(key.memory()[206], 0x11);
      EXPECT_EQ(key.memory()[207], 0x22);
    }
    // 25 writes at 256, the window of operation 15 with low address byte 0:
    // 15 over that window gives the key's transform of the written bytes.
    const auto window = Bytes(16, 0x31, 5);
    // The address 4321 is ignored: operation 25 always writes from cell 256, without the window
    // base that operation 14 adds on its own.
    ASSERT_EQ(RunOn(&key, 25, 4321, 16, window, &out, ++seed), 0);
    EXPECT_EQ(std::vector<uint8_t>(key.memory().begin() + 256, key.memory().begin() + 272), window);
    const auto input = Bytes(16, 0x90, 11);
    // Address 0x0A00 has low byte 0, so both passes of operation 15 use the window at cell 256
    // that operation 25 just filled.
    ASSERT_EQ(RunOn(&key, 15, 0x0A00, 0, input, &out, ++seed), 0);
    std::array<uint8_t, 16> transformed{};
    // The expected answer is built from two 8-byte halves, the same way RunTwoPass sends them.
    sim::WindowTransform(false, serial, window.data(), input.data(), transformed.data());
    sim::WindowTransform(false, serial, window.data(), input.data() + 8, transformed.data() + 8);
    EXPECT_EQ(Head(out, 16), std::vector<uint8_t>(transformed.begin(), transformed.end()));
    // 21: newer keys store the model at 248 and take it; later requests must
    // name the new model. Older keys are not contacted.
    ASSERT_EQ(RunOn(&key, 21, 0, 0, {12}, &out, ++seed), 0);
    if (IsNewerKey(serial)) {
      EXPECT_EQ(key.model(), 12);
      // RunOn names the key's current model, 12, so this request passes the model check; operation
      // 9 answers with the byte it picks, which must be 12.
      ASSERT_EQ(RunOn(&key, 9, 0, 0, {}, &out, ++seed), 0);
      EXPECT_EQ(out[0], 12);
    } else {
      // Older keys get success without any traffic, so the model stays 3.
      EXPECT_EQ(key.model(), 3);
    }
  }
}

TEST(ClientOperations, TwoPassOperationsAssembleBothHalves) {
  for (uint8_t op : {15, 16}) {
    for (uint32_t serial : {kOlderSerial, kNewerSerial}) {
      SCOPED_TRACE(::testing::Message() << "op " << int(op) << " serial " << serial);
      KeyRun run(serial, 42 + op);
      run.param.OpCode = op;
      // The low byte 0x40 sets the offset within the window; the mapping drops the high byte 0xFF.
      run.param.VokAddr = 0xFF40;
      const auto input = Bytes(16, 0x05, 13);
      std::memcpy(run.param.Data, input.data(), 16);
      // Operation 15 uses the window at cell 256 and operation 16 the one at cell 512, so address
      // 0xFF40 gives 320 and 576.
      const std::size_t window = (op - 14) * 256 + 0x40;
      ASSERT_EQ(run.Run(), 0);
      for (int half = 0; half < 2; ++half) {
        std::array<uint8_t, 8> expected{};
        sim::WindowTransform(op == 16, serial, run.key.memory().data() + window,
                             input.data() + 8 * half, expected.data());
        EXPECT_EQ(std::vector<uint8_t>(run.out.begin() + 8 * half, run.out.begin() + 8 * half + 8),
                  std::vector<uint8_t>(expected.begin(), expected.end()))
            << "half " << half;
      }
      // Only the first 16 output bytes are written; the byte after them keeps the fill.
      EXPECT_EQ(run.out[16], testing::kOutputFill);
      // Both passes name the same window; the second carries Data[8..15].
      EXPECT_EQ(run.key.last_operation().address, window);
      EXPECT_EQ(run.key.last_operation().data,
                std::vector<uint8_t>(input.begin() + 8, input.end()));
      // RunTwoPass shifts Data and resets the address only in the exchange copy, so the caller's
      // record is unchanged.
      EXPECT_EQ(run.param.VokAddr, 0xFF40);
      EXPECT_EQ(std::vector<uint8_t>(run.param.Data, run.param.Data + 16), input);
    }
  }
}

// Operation 25 with a count of 0 runs as operation 14 with nothing to send.
TEST(ClientOperations, Operation25WithNoBytesWritesNothing) {
  KeyRun run(kNewerSerial);
  run.param.OpCode = 25;
  run.param.VokAddr = 7;
  const std::vector<uint8_t> memory = MemoryOf(run.key);
  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(MemoryOf(run.key), memory);
  // The high-write mapping changes the code and the address only in the exchange copy.
  EXPECT_EQ(run.param.OpCode, 25);
  EXPECT_EQ(run.param.VokAddr, 7);
}

}  // namespace
}  // namespace korvelin
