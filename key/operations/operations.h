// Key operations: the checks and the mapping of a client operation
// (VUZAKernelEntry) and one exchange with a key (KernelEntry). The sequences
// and the blocks they share are in key/operations/kernel_entry.h.
//
// Threading: runs on the worker thread that holds the key mutex; nothing
// keeps state between calls.
#pragma once

#include "key/link/link.h"
#include "key/operations/operation_table.h"

namespace korvelin {

// One exchange with a key as the mapping describes it: the rule that says
// what goes out and what comes back, and the record the key is to see (the
// caller's, with the mapped address, byte count and data). The record is the
// exchange's own copy: the sequence may set its byte count (the answers of a
// sequential read, the bytes of a data transfer), and the caller's KeyParam
// is never written. It holds the host's password: whoever fills one keeps it
// in a Wiped (key/wiped.h).
struct Exchange {
  const OperationRule* rule;  // null: unknown, only the opening frame goes out
  KeyParam param;
};

// One exchange with the key. The link state (RandState, RotKey, FillSum,
// XorKey) runs on in `ctx`; ctx->Param is only read. 0 or a raw result code.
int KernelEntry(KeyContext* ctx, Exchange* exchange);
// One exchange for ctx->Param as it stands, with the rule of its OpCode and no
// mapping; the record is copied, not written.
int KernelEntry(KeyContext* ctx);
// Checks and maps a client operation and runs it in zero, one or two
// exchanges; ctx->Param is left as it was given. 0, or a result named in
// result_codes.h: a check code, or kExchangeOffset + the exchange's result.
int VUZAKernelEntry(KeyContext* ctx);

}  // namespace korvelin
