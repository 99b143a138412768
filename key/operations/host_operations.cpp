// Host-identified operations: a command frame sent once, then one of the host
// frames instead of the address credential frame, fixed data bytes and the
// reply; or, for the sub-code call, its own input and output lengths.

#include "key/operations/kernel_entry.h"

namespace korvelin {
namespace {

int SendHostFrame(KeyContext* ctx, HostFrame frame) {
  int result = 0;
  switch (frame) {
    case HostFrame::kNone:
      return 0;
    case HostFrame::kHostId:
      result = Send_HostID(ctx);
      break;
    case HostFrame::kHostPassword:
      result = Send_HostID_Password(ctx);
      break;
    case HostFrame::kSubCode:
      result = Send_HostID_Password_SubCode_InLen_OutLen(ctx);
      break;
  }
  return result == 0 ? 0 : result + kCredentialFrameOffset;
}

bool IsUsedLength(uint8_t length) {
  return length >= 1 && length <= kMaxHostLength;
}

// InLen bytes from Data[4] go to the key, then OutLen answers come back;
// without answers the call ends with the descriptor refresh.
int RunHostLengths(KeyContext* ctx, const OperationRule& rule) {
  KeyParam* const param = ctx->Param;
  const uint8_t in_len = param->Data[2];
  const uint8_t out_len = param->Data[3];
  if (IsUsedLength(in_len)) {
    param->VokBytes = in_len;
    if (const int result = SendDataChunked(ctx, param->Data + kHostInputOffset, in_len);
        result != 0) {
      return result;
    }
  }
  if (IsUsedLength(out_len)) {
    param->VokBytes = out_len;
    return ReadSequentialReply(ctx);
  }
  return rule.refresh ? RefreshDescriptor(ctx) : 0;
}

}  // namespace

int RunHostOperation(KeyContext* ctx, const OperationRule& rule) {
  if (const int result = SendCommands(ctx, rule); result != 0) return result;
  if (const int result = SendHostFrame(ctx, rule.host_frame); result != 0) return result;
  if (rule.reply.kind == ReplyKind::kHostLengths) return RunHostLengths(ctx, rule);
  // A data transfer of 0 bytes would still take a generator draw: none is made.
  if (rule.data_bytes != 0) {
    if (const int result = SendDataChunked(ctx, ctx->Param->Data, rule.data_bytes); result != 0) {
      return result;
    }
  }
  return ReadReply(ctx, rule);
}

}  // namespace korvelin
