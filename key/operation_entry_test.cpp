// Checks and mapping of VUZAKernelEntry that need no key: every check
// boundary, the operations answered without the key, and what a refused or
// failed request leaves in the caller's record.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "key/testing_link.h"
#include "key/viviro.h"

namespace korvelin {
namespace {

using testing::MakeTestContext;
using testing::TestLink;

// A request that passes every check reaches the key; the link here refuses
// the very first block, so such a request ends with the opening-frame code.
constexpr int kReachedKey = 10031;

// One row of the check table: the request fields fed to MakeParam, with data0 landing in Data[0],
// and the code VUZAKernelEntry must return.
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

// Rows check each limit on both sides. Ranges are end-exclusive: operation 2 at address 190 with
// 10 bytes ends at 200 and passes, while at 191 it ends at 201 and gets 6. The sum must not wrap
// in 16 bits, so 0xFFFF plus 2 is refused instead of reaching 1. The model rows expect 17000 for
// serial 871440 with model 16 even for an unknown operation, while 871439 gives 18000, so the
// model check comes first and only for newer serials.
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

// Data gets the pattern i * 13 + 1 in every byte but the first, which the row sets; the op 21 rows
// expect Data[0] to be judged like a model, 16 giving 17000 on a newer key.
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
    // fail_send_at 0 makes the link refuse the first block, so a request that passes every check
    // stops after one send with kReachedKey instead of running a whole exchange.
    link.fail_send_at = 0;
    // The test expects ctx.RandState to equal the final 0x1234 again after any refusal, which
    // shows that a refused request draws nothing.
    KeyContext ctx = MakeTestContext(&link, &param, out.data(), 0x1234);

    EXPECT_EQ(VUZAKernelEntry(&ctx), c.expected);

    // Reaching the key shows as exactly one attempted block; every other code, including the 0 of
    // the op 8 and op 21 rows answered without the key, must leave no block, no read and no draw.
    if (c.expected == kReachedKey) {
      EXPECT_EQ(link.sent.size(), 1u);
    } else {
      EXPECT_TRUE(link.sent.empty());
      EXPECT_EQ(link.reads, 0u);
      EXPECT_EQ(ctx.RandState, 0x1234u) << "no draw without traffic";
    }
    // Whatever the result, the caller's KeyParam must match its copy byte for byte, so checking
    // may not leave any field altered.
    EXPECT_EQ(std::memcmp(&param, &before, sizeof param), 0) << "caller's record changed";
    // OutData must still point at the caller's buffer, and every byte keeps the 0xC5 fill because
    // none of these requests gets an answer from the key.
    EXPECT_EQ(ctx.OutData, out.data());
    for (uint8_t b : out) ASSERT_EQ(b, 0xC5) << "output written without an answer";
  }
}

}  // namespace
}  // namespace korvelin
