// Memory operations: reads and writes of the key's memory. One command frame
// sent once, the credential frame with address and byte count, then a
// sequential reply or a chunked data transfer.

#include "key/operations/kernel_entry.h"

namespace korvelin {

int RunMemoryOperation(KeyContext* ctx, const OperationRule& rule) {
  KeyParam* const param = ctx->Param;
  if (const int result = SendCommands(ctx, rule); result != 0) return result;
  if (const int result = SendAddressCredentials(ctx, rule); result != 0) return result;
  if (rule.reply.kind != ReplyKind::kNone) return ReadReply(ctx, rule);

  // A write whose credential frame announced another count than the bytes
  // that follow sends its own count now.
  if (IsNewerKey(param->Serial) && rule.newer_data_bytes != 0) {
    param->VokBytes = rule.newer_data_bytes;
  }
  if (const int result = SendDataChunked(ctx, param->Data, param->VokBytes); result != 0) {
    return result;
  }
  return rule.refresh ? RefreshDescriptor(ctx) : 0;
}

}  // namespace korvelin
