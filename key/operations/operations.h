// Key operations: the checks and the mapping of a client operation
// (VUZAKernelEntry) and one exchange with a key (KernelEntry). The sequences
// and the blocks they share are in key/operations/kernel_entry.h.
//
// Threading: runs on the worker thread that holds the key mutex; nothing
// keeps state between calls.
#pragma once

#include "key/link/link.h"

namespace korvelin {

// One exchange with the key for Param->OpCode; 0 or a raw result code.
int KernelEntry(KeyContext* ctx);
// Checks and maps a client operation, runs it, restores OpCode, VokAddr,
// VokBytes and Data. 0, a check code (6, 40, 6000, 17000) or 10000 + raw code.
int VUZAKernelEntry(KeyContext* ctx);

}  // namespace korvelin
