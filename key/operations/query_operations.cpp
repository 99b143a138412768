// Query operations: one command frame sent twice, then an indexed reply of a
// fixed size. No credential frame.

#include "key/operations/kernel_entry.h"

namespace korvelin {

int RunQueryOperation(KeyContext* ctx, const OperationRule& rule) {
  if (const int result = SendCommands(ctx, rule); result != 0) return result;
  return ReadReply(ctx, rule);
}

}  // namespace korvelin
