// Building blocks of KernelEntry and the operation sequences that use them.
//
// KernelEntry (kernel_entry.cpp) runs one exchange with a key: it clears
// FillSum, sends the opening frame and hands over to the sequence of the
// operation code. The sequences live in query_operations.cpp,
// memory_operations.cpp, further_operations.cpp and host_operations.cpp; each
// returns 0 or a raw result code with the stage offset already added.
//
// Every function here takes the operation's KeyContext, runs on the worker
// thread that holds the key mutex and keeps nothing between calls. Random
// draws happen in exactly the order the functions are called in, so callers
// must not reorder calls that draw.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key/operations/operation_table.h"
#include "key/operations/operations.h"
#include "key/operations/result_codes.h"

namespace korvelin {

// Scratch area of one KernelEntry call: replies that must not land in the
// caller's output area, and operation 4's whole item list.
inline constexpr std::size_t kScratchSize = 400;

// Fills `buffer` as a command frame (Mode 0) of the plan's codes, drawing two
// random bytes per item: value bits first, then tag bits, item by item.
void BuildCommandFrame(KeyContext* ctx, SendBuffer* buffer, const CommandPlan& plan);

// Builds the command frame that the rule sends to this key and sends it once
// or twice, as its plan says. 0 or the failure + 40.
int SendCommands(KeyContext* ctx, const OperationRule& rule);

// The rule's address credential frame. 0 or failure + 100.
int SendAddressCredentials(KeyContext* ctx, const OperationRule& rule);

// Sends data[0..count) in data frames of at most 20 bytes (Mode 1, shared tag
// 5). Count 0 sends nothing. 0 or the failure + 80.
int SendDataChunked(KeyContext* ctx, const uint8_t* data, uint16_t count);

// Indexed reply of `answers` bytes into OutData. 0 or the failure + 80.
int ReadIndexedReply(KeyContext* ctx, uint8_t answers, uint8_t index_mask);
// Sequential reply of Param->VokBytes bytes into OutData. 0 or failure + 80.
int ReadSequentialReply(KeyContext* ctx);

// Reads the reply of the rule's shape and works it into OutData (kRotated:
// rotated back by `rotation`). 0, the failure + 80, kResultBadAnswer or
// kResultStatusRefused.
int ReadReply(KeyContext* ctx, const OperationRule& rule, uint8_t rotation = 0);

// Rereads the key's identity when its bcdDevice is 0x0400, through
// ctx->Descriptor. An unreadable descriptor skips the refresh. 0, or
// kResultRefreshOpen when the key cannot be opened or the context has no
// descriptor access.
int RefreshDescriptor(KeyContext* ctx);

// The sequences; which operation codes each one carries, and what each of
// them sends and reads, is in the operation table (operation_table.h). Each
// runs after the opening frame has gone out, on the rule it is given.
int RunQueryOperation(KeyContext* ctx, const OperationRule& rule);
int RunMemoryOperation(KeyContext* ctx, const OperationRule& rule);
int RunComputeOperation(KeyContext* ctx, const OperationRule& rule);
int RunByteFrameOperation(KeyContext* ctx, const OperationRule& rule);
int RunAddressOperation(KeyContext* ctx, const OperationRule& rule);
int RunHostOperation(KeyContext* ctx, const OperationRule& rule);

}  // namespace korvelin
