// The descriptor refresh after writes, through a fake DescriptorOps: when it
// asks the key for its identity, when it does not, and what a key that cannot
// be opened does to the result.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include "key/operations/kernel_entry.h"
#include "key/viviro.h"
#include "testing/testing_link.h"

namespace korvelin {
namespace {

using testing::MakeTestContext;
using testing::TestLink;

// State of the fake; the ops are plain function pointers.
struct FakeDescriptorState {
  bool readable = true;
  uint16_t bcd = 0x0300;
  bool opens = true;
  int reads = 0;
  int requests = 0;
  std::size_t blocks_before_request = 0;
  LinkDevice device_seen;
};
FakeDescriptorState fake;

int FakeReadBcd(LinkDevice device, uint16_t* bcd) {
  ++fake.reads;
  fake.device_seen = device;
  if (!fake.readable) return 1;
  *bcd = fake.bcd;
  return 0;
}

int FakeRequestIdentity(LinkDevice device) {
  ++fake.requests;
  fake.blocks_before_request = testing::TestLinkOf(device)->sent.size();
  return fake.opens ? 0 : 1;
}

constexpr DescriptorOps kFakeOps = {FakeReadBcd, FakeRequestIdentity};

struct Outcome {
  int result;
  std::size_t blocks;
};

// Runs a client operation that needs no answer from the key (every block is
// accepted, no reply is read).
Outcome RunWrite(uint8_t op, uint32_t serial, uint16_t addr, uint16_t bytes, uint8_t data0 = 3) {
  KeyParam param{};
  param.OpCode = op;
  param.Serial = serial;
  param.VokAddr = addr;
  param.VokBytes = bytes;
  for (std::size_t i = 0; i < kDataSize; ++i) param.Data[i] = static_cast<uint8_t>(i);
  param.Data[0] = data0;
  std::array<uint8_t, kOutputSize> out{};
  TestLink link;
  KeyContext ctx = MakeTestContext(&link, &param, out.data(), 77);
  ctx.Descriptor = &kFakeOps;
  const int result = VUZAKernelEntry(&ctx);
  return {result, link.sent.size()};
}

struct RefreshCase {
  const char* what;
  bool readable;
  uint16_t bcd;
  bool opens;
  int expected;
  int requests;
};

const RefreshCase kRefreshCases[] = {
    {"descriptor unreadable: no refresh", false, 0x0400, false, 0, 0},
    {"bcd 0x0300: no request", true, 0x0300, false, 0, 0},
    {"bcd 0x0401: no request", true, 0x0401, false, 0, 0},
    {"bcd 0x0400: one request", true, 0x0400, true, 0, 1},
    {"bcd 0x0400, key cannot be opened", true, 0x0400, false, 30020, 1},
};

struct WriteCase {
  uint8_t op;
  uint32_t serial;
  uint16_t addr;
  uint16_t bytes;
  uint8_t data0;
};

// Every operation that ends with the refresh, on both key generations;
// operation 62 with no answer to read (OutLen 0 or above 252).
const WriteCase kWriteCases[] = {
    {3, 871439, 10, 45, 0}, {3, 871440, 248, 8, 0}, {6, 871439, 0, 0, 0},  {6, 871440, 0, 0, 0},
    {7, 871439, 0, 0, 0},   {7, 871440, 0, 0, 0},   {10, 871440, 0, 0, 0}, {21, 871440, 0, 0, 9},
    {26, 871439, 0, 0, 0},  {26, 871440, 0, 0, 0},
};

TEST(DescriptorRefresh, FollowsEveryWriteAsTheDescriptorSays) {
  for (const RefreshCase& rc : kRefreshCases) {
    for (const WriteCase& wc : kWriteCases) {
      SCOPED_TRACE(::testing::Message()
                   << rc.what << ", op " << int(wc.op) << " serial " << wc.serial);
      fake = FakeDescriptorState{};
      fake.readable = false;
      const Outcome plain = RunWrite(wc.op, wc.serial, wc.addr, wc.bytes, wc.data0);
      ASSERT_EQ(plain.result, 0);

      fake = FakeDescriptorState{};
      fake.readable = rc.readable;
      fake.bcd = rc.bcd;
      fake.opens = rc.opens;
      const Outcome outcome = RunWrite(wc.op, wc.serial, wc.addr, wc.bytes, wc.data0);
      EXPECT_EQ(outcome.result, rc.expected);
      EXPECT_EQ(fake.reads, 1);
      EXPECT_EQ(fake.requests, rc.requests);
      // The refresh adds no link traffic and comes after all of it.
      EXPECT_EQ(outcome.blocks, plain.blocks);
      if (rc.requests > 0) {
        EXPECT_EQ(fake.blocks_before_request, plain.blocks);
      }
    }
  }
}

TEST(DescriptorRefresh, Operation62WithoutAnswerRefreshes) {
  for (uint8_t out_len : {0, 253, 255}) {
    for (uint8_t in_len : {0, 21}) {
      SCOPED_TRACE(::testing::Message() << "InLen " << int(in_len) << " OutLen " << int(out_len));
      KeyParam param{};
      param.OpCode = 62;
      param.Serial = 871440;
      param.VokBytes = 9;
      param.Data[2] = in_len;
      param.Data[3] = out_len;
      std::array<uint8_t, kOutputSize> out{};
      TestLink link;
      KeyContext ctx = MakeTestContext(&link, &param, out.data(), 5);
      ctx.Descriptor = &kFakeOps;
      fake = FakeDescriptorState{};
      fake.bcd = 0x0400;
      fake.opens = false;
      EXPECT_EQ(VUZAKernelEntry(&ctx), 30020);
      EXPECT_EQ(fake.requests, 1);
      EXPECT_EQ(fake.device_seen, link.device());
      EXPECT_EQ(fake.blocks_before_request, link.sent.size());
      EXPECT_EQ(link.reads, 0u) << "no answer is read";
      EXPECT_EQ(param.VokBytes, 9) << "caller's count restored";
    }
  }
}

TEST(DescriptorRefresh, WritesOfTheWindowAndUnwrittenOperationsNeverRefresh) {
  fake = FakeDescriptorState{};
  fake.bcd = 0x0400;
  fake.opens = false;
  EXPECT_EQ(RunWrite(14, 871440, 0, 40).result, 0);
  EXPECT_EQ(RunWrite(25, 871439, 0, 40).result, 0);
  EXPECT_EQ(RunWrite(17, 871440, 0, 0).result, 0);
  EXPECT_EQ(RunWrite(21, 871439, 0, 0).result, 0);  // older key: no traffic at all
  EXPECT_EQ(fake.reads, 0);
  EXPECT_EQ(fake.requests, 0);
}

TEST(DescriptorRefresh, LibusbOpsRefuseANullDevice) {
  uint16_t bcd = 0x1234;
  EXPECT_NE(kLibusbDescriptorOps.ReadBcdDevice(LinkDevice{}, &bcd), 0);
  EXPECT_EQ(bcd, 0x1234);
  EXPECT_NE(kLibusbDescriptorOps.RequestIdentity(LinkDevice{}), 0);
}

// Without the bus's descriptor access the refresh is refused, not run on a
// default bus.
TEST(DescriptorRefresh, AContextWithoutDescriptorAccessIsRefused) {
  KeyParam param{};
  KeyContext ctx{};
  ctx.Param = &param;
  EXPECT_EQ(RefreshDescriptor(&ctx), kResultRefreshOpen);
}

}  // namespace
}  // namespace korvelin
