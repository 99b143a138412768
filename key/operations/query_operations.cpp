// Query operations: one command frame sent twice, then an indexed reply of a
// fixed size. No credential frame.

#include "key/operations/kernel_entry.h"

namespace korvelin {
namespace {

// Operations 5 and 9 read three answers of which the caller sees only some,
// so the reply goes to a scratch area first. The caller's output area is put
// back right after the read, whether it succeeded or not.
int ReadThroughScratch(KeyContext* ctx, uint8_t* scratch) {
  uint8_t* const caller_output = ctx->OutData;
  ctx->OutData = scratch;
  const int result = ReadIndexedReply(ctx, 3, 7);
  ctx->OutData = caller_output;
  return result;
}

}  // namespace

int RunQueryOperation(KeyContext* ctx) {
  const uint8_t op = ctx->Param->OpCode;
  SendBuffer buffer{};
  switch (op) {
    case 1:
      BuildCommandFrame(ctx, &buffer, {{6}});
      break;
    case 5:
    case 9:
      BuildCommandFrame(ctx, &buffer, {{4}, {8}, {2}});
      break;
    case 11:
      BuildCommandFrame(ctx, &buffer, {{4}, {8}, {8}});
      break;
    case 20:
    case 45:
      BuildCommandFrame(ctx, &buffer, {{4}, {8}, {4}});
      break;
    case 22:
      BuildCommandFrame(ctx, &buffer, {{4}, {8, true}, {10, true}});
      break;
    case 30:
      BuildCommandFrame(ctx, &buffer, {{4}, {8}, {6}});
      break;
    default:
      return kResultUnknownOpCode;
  }
  if (const int result = SendCommandTwice(ctx, &buffer); result != 0) return result;

  uint8_t* const out = ctx->OutData;
  switch (op) {
    case 1: {
      // Both bytes stay in the output area whether the check passes or not.
      if (const int result = ReadIndexedReply(ctx, 2, 3); result != 0) return result;
      return (out[0] == 0xAA && out[1] == 0x55) ? 0 : kResultBadAnswer;
    }
    case 5:
    case 9: {
      uint8_t scratch[kScratchSize] = {};
      if (const int result = ReadThroughScratch(ctx, scratch); result != 0) return result;
      if (op == 5) {
        out[0] = scratch[1];
        out[1] = scratch[2];
      } else {
        out[0] = scratch[0];
      }
      return 0;
    }
    case 11:
      return ReadIndexedReply(ctx, 4, 7);
    case 20:
    case 45:
      return ReadIndexedReply(ctx, 8, 7);
    case 22:
      return ReadIndexedReply(ctx, 1, 1);
    default:  // 30
      return ReadIndexedReply(ctx, 2, 3);
  }
}

}  // namespace korvelin
