// Host-identified operations 60, 61, 62 and 64: a command frame sent once,
// then one of the host frames instead of the address credential frame.

#include <utility>

#include "key/operations/kernel_entry.h"

namespace korvelin {
namespace {

constexpr uint8_t kHostBlockBytes = 16;    // Data[0..15] of operations 61 and 64
constexpr uint16_t kHostAnswerBytes = 16;  // operation 60's answer

int HostFrameResult(int result) {
  return result == 0 ? 0 : result + kCredentialFrameOffset;
}

bool IsUsedLength(uint8_t length) {
  return length >= 1 && length <= kMaxHostLength;
}

int RunHostIdentity(KeyContext* ctx) {  // 60
  SendBuffer buffer{};
  BuildCommandFrame(ctx, &buffer, {{4}, {22}});
  if (const int result = SendCommandOnce(ctx, &buffer); result != 0) return result;
  if (const int result = HostFrameResult(Send_HostID(ctx)); result != 0) return result;
  // The answer is always 16 bytes, whatever count the client gave.
  ctx->Param->VokBytes = kHostAnswerBytes;
  return ReadSequentialReply(ctx);
}

int RunHostPassword(KeyContext* ctx) {  // 61
  SendBuffer buffer{};
  BuildCommandFrame(ctx, &buffer, {{4}, {24}});
  if (const int result = SendCommandOnce(ctx, &buffer); result != 0) return result;
  if (const int result = HostFrameResult(Send_HostID_Password(ctx)); result != 0) return result;
  if (const int result = SendDataChunked(ctx, ctx->Param->Data, kHostBlockBytes); result != 0) {
    return result;
  }
  if (const int result = ReadIndexedReply(ctx, 1, 1); result != 0) return result;
  return ctx->OutData[0] == 0 ? 0 : kResultStatusRefused;
}

int RunHostSubCode(KeyContext* ctx) {  // 62
  KeyParam* const param = ctx->Param;
  SendBuffer buffer{};
  BuildCommandFrame(ctx, &buffer, {{4}, {8}, {24}});
  if (const int result = SendCommandOnce(ctx, &buffer); result != 0) return result;
  if (const int result = HostFrameResult(Send_HostID_Password_SubCode_InLen_OutLen(ctx));
      result != 0) {
    return result;
  }

  const uint8_t in_len = param->Data[2];
  const uint8_t out_len = param->Data[3];
  if (IsUsedLength(in_len)) {
    // Input bytes start at Data[4]; 252 of them end exactly at Data[255].
    param->VokBytes = in_len;
    if (const int result = SendDataChunked(ctx, param->Data + 4, in_len); result != 0) {
      return result;
    }
  }
  if (IsUsedLength(out_len)) {
    param->VokBytes = out_len;
    return ReadSequentialReply(ctx);
  }
  return RefreshDescriptor(ctx);
}

int RunHostCompute(KeyContext* ctx) {  // 64
  SendBuffer buffer{};
  BuildCommandFrame(ctx, &buffer, {{4}, {30}});
  if (const int result = SendCommandOnce(ctx, &buffer); result != 0) return result;
  if (const int result = HostFrameResult(Send_HostID(ctx)); result != 0) return result;
  if (const int result = SendDataChunked(ctx, ctx->Param->Data, kHostBlockBytes); result != 0) {
    return result;
  }
  if (const int result = ReadIndexedReply(ctx, 4, 7); result != 0) return result;
  uint8_t* const out = ctx->OutData;
  std::swap(out[0], out[3]);
  std::swap(out[1], out[2]);
  return 0;
}

}  // namespace

int RunHostOperation(KeyContext* ctx) {
  switch (ctx->Param->OpCode) {
    case 60:
      return RunHostIdentity(ctx);
    case 61:
      return RunHostPassword(ctx);
    case 62:
      return RunHostSubCode(ctx);
    case 64:
      return RunHostCompute(ctx);
    default:
      return kResultUnknownOpCode;
  }
}

}  // namespace korvelin
