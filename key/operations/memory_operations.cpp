// Memory operations: reads and writes of the key's memory. One command frame
// sent once, the credential frame with address and byte count, then a
// sequential reply or a chunked data transfer.

#include "key/operations/kernel_entry.h"

namespace korvelin {

int RunMemoryOperation(KeyContext* ctx) {
  KeyParam* const param = ctx->Param;
  const uint8_t op = param->OpCode;
  const bool newer = IsNewerKey(param->Serial);

  SendBuffer buffer{};
  switch (op) {
    case 2:
      if (newer) {
        BuildCommandFrame(ctx, &buffer, {{4}, {10}});
      } else {
        BuildCommandFrame(ctx, &buffer, {{120}});
      }
      break;
    case 13:
      BuildCommandFrame(ctx, &buffer, {{4}, {16, true}});
      break;
    case 14:
      BuildCommandFrame(ctx, &buffer, {{4}, {18}, {84}, {44}});
      break;
    case 3:
    case 6:
    case 7:
    case 10:
    case 21:
    case 26:
      if (newer) {
        BuildCommandFrame(ctx, &buffer, {{4}, {12}, {42}, {114}});
      } else {
        BuildCommandFrame(ctx, &buffer, {{124}});
      }
      break;
    default:
      return kResultUnknownOpCode;
  }
  if (const int result = SendCommandOnce(ctx, &buffer); result != 0) return result;
  if (const int result = SendAddressCredentials(ctx); result != 0) return result;

  switch (op) {
    case 2:
    case 13:
      return ReadSequentialReply(ctx);
    case 14:
      return SendDataChunked(ctx, param->Data, param->VokBytes);
    default:
      // Operation 7 on a newer key announced 0 bytes in its credential frame
      // and sends its four reordered bytes now.
      if (op == 7 && newer) param->VokBytes = 4;
      if (const int result = SendDataChunked(ctx, param->Data, param->VokBytes); result != 0) {
        return result;
      }
      return RefreshDescriptor(ctx);
  }
}

}  // namespace korvelin
