// KernelEntry: one exchange with a key, and the blocks its sequences share.

#include "key/operations/kernel_entry.h"

#include <algorithm>

#include "key/wiped.h"
#include "key/wire.h"

namespace korvelin {
namespace {

constexpr uint8_t kDataSharedTag = 5;
constexpr uint16_t kMaxDataFrameBytes = kMaxDataItems;

// True when the byte count that the operation will use on entry would make it
// read past Data, write past the output area or overrun the scratch area.
// VUZAKernelEntry never passes such counts on; this keeps KernelEntry sound
// when it is driven directly.
bool ExceedsWorkAreas(const OperationRule* rule, const KeyParam& param) {
  if (rule == nullptr || rule->area_limit == 0) return false;
  if (rule->newer_sets_count && IsNewerKey(param.Serial)) return false;
  return param.VokBytes > rule->area_limit;
}

uint32_t RotateRight(uint32_t value, unsigned count) {
  count &= 31;
  return count == 0 ? value : (value >> count) | (value << (32 - count));
}

int RunSequence(KeyContext* ctx, const OperationRule& rule) {
  switch (rule.sequence) {
    case Sequence::kQuery:
      return RunQueryOperation(ctx, rule);
    case Sequence::kMemory:
      return RunMemoryOperation(ctx, rule);
    case Sequence::kCompute:
      return RunComputeOperation(ctx, rule);
    case Sequence::kByteFrame:
      return RunByteFrameOperation(ctx, rule);
    case Sequence::kAddress:
      return RunAddressOperation(ctx, rule);
    case Sequence::kHost:
      return RunHostOperation(ctx, rule);
    case Sequence::kNone:
      break;
  }
  return kResultUnknownOpCode;
}

// Clears FillSum, sends the opening frame and hands over to the sequence.
int RunExchange(KeyContext* ctx, const OperationRule* rule) {
  ctx->FillSum = 0;
  if (const int result = SendBeginCodeandSerial(ctx); result != 0) {
    return result + kOpeningFrameOffset;
  }
  // Without a sequence the opening frame has gone out and nothing else does.
  return rule != nullptr ? RunSequence(ctx, *rule) : kResultUnknownOpCode;
}

}  // namespace

void BuildCommandFrame(KeyContext* ctx, SendBuffer* buffer, const CommandPlan& plan) {
  buffer->Count = plan.count;
  buffer->Mode = 0;
  for (uint8_t index = 0; index < plan.count; ++index) {
    const CommandCode& c = plan.codes[index];
    // Value bits before tag bits, item by item: the key-side decoding does
    // not care, but the masking generator's sequence does.
    const auto r1 = static_cast<uint8_t>(VUZARandom(ctx, 256));
    const auto r2 = static_cast<uint8_t>(VUZARandom(ctx, 256));
    const uint8_t random_bits = c.bit7_only ? (r1 & 0x80) : (r1 & 0x81);
    const auto value = static_cast<uint8_t>(c.code | random_bits);
    const auto tag = static_cast<uint8_t>((r2 & 0xF8) | index);
    SetPairedItem(buffer, index, value, tag);
  }
}

int SendCommands(KeyContext* ctx, const OperationRule& rule) {
  const CommandPlan& plan = CommandsFor(rule, ctx->Param->Serial);
  SendBuffer buffer{};
  BuildCommandFrame(ctx, &buffer, plan);
  for (int sent = 0; sent < (plan.twice ? 2 : 1); ++sent) {
    if (const int result = VUZASendCommand(ctx, &buffer); result != 0) {
      return result + kCommandFrameOffset;
    }
  }
  return 0;
}

int SendAddressCredentials(KeyContext* ctx, const OperationRule& rule) {
  const int result = Send_HostID_Password_VokAddr_VokBytes(ctx, rule.credential);
  return result == 0 ? 0 : result + kCredentialFrameOffset;
}

int SendDataChunked(KeyContext* ctx, const uint8_t* data, uint16_t count) {
  SendBuffer buffer{};
  uint16_t sent = 0;
  // At least one frame goes to the sender, also for count 0: an empty data
  // frame puts nothing on the wire but still takes its generator draw.
  do {
    const uint16_t remaining = count - sent;
    const uint16_t chunk = std::min(remaining, kMaxDataFrameBytes);
    buffer.Count = static_cast<uint8_t>(chunk);
    buffer.Mode = 1;
    SetSharedTag(&buffer, kDataSharedTag);
    for (uint16_t i = 0; i < chunk; ++i) SetSharedValue(&buffer, i, data[sent + i]);
    sent =
        remaining > kMaxDataFrameBytes ? static_cast<uint16_t>(sent + kMaxDataFrameBytes) : count;
    if (const int result = VUZASendData(ctx, &buffer, FillerRuns::kStandard); result != 0) {
      return result + kDataOrReplyOffset;
    }
  } while (sent != count);
  return 0;
}

int ReadIndexedReply(KeyContext* ctx, uint8_t answers, uint8_t index_mask) {
  const int result = RXOneByteD(ctx, answers, index_mask);
  return result == 0 ? 0 : result + kDataOrReplyOffset;
}

int ReadSequentialReply(KeyContext* ctx) {
  const int result = RXOneByteD(ctx, 0, 3);
  return result == 0 ? 0 : result + kDataOrReplyOffset;
}

int ReadReply(KeyContext* ctx, const OperationRule& rule, uint8_t rotation) {
  const ReplyShape& reply = rule.reply;
  uint8_t* const out = ctx->OutData;
  switch (reply.kind) {
    case ReplyKind::kNone:
    case ReplyKind::kHostLengths:  // read by the host sequence, between its frames
      return 0;
    case ReplyKind::kIndexed:
      return ReadIndexedReply(ctx, reply.answers, reply.index_mask);
    case ReplyKind::kAcknowledge:
      // Both bytes stay in the output area whether the check passes or not.
      if (const int result = ReadIndexedReply(ctx, reply.answers, reply.index_mask); result != 0) {
        return result;
      }
      return (out[0] == 0xAA && out[1] == 0x55) ? 0 : kResultBadAnswer;
    case ReplyKind::kPicked: {
      // The caller sees only some of the answers, so they go to a scratch
      // area first; the output area is put back right after the read,
      // whether it succeeded or not.
      uint8_t scratch[kScratchSize] = {};
      ctx->OutData = scratch;
      const int result = ReadIndexedReply(ctx, reply.answers, reply.index_mask);
      ctx->OutData = out;
      if (result != 0) return result;
      std::copy_n(scratch + reply.pick_from, reply.pick_count, out);
      return 0;
    }
    case ReplyKind::kSequential:
      if (reply.bytes != 0) ctx->Param->VokBytes = reply.bytes;
      return ReadSequentialReply(ctx);
    case ReplyKind::kStatus:
      if (const int result = ReadIndexedReply(ctx, reply.answers, reply.index_mask); result != 0) {
        return result;
      }
      return out[0] == 0 ? 0 : kResultStatusRefused;
    case ReplyKind::kRotated:
      if (const int result = ReadIndexedReply(ctx, reply.answers, reply.index_mask); result != 0) {
        return result;
      }
      StoreLe32(out, RotateRight(LoadLe32(out), rotation));
      return 0;
    case ReplyKind::kReversed:
      if (const int result = ReadIndexedReply(ctx, reply.answers, reply.index_mask); result != 0) {
        return result;
      }
      std::reverse(out, out + reply.answers);
      return 0;
  }
  return 0;
}

int KernelEntry(KeyContext* ctx, Exchange* exchange) {
  const OperationRule* rule = exchange->rule;
  if (ExceedsWorkAreas(rule, exchange->param)) return kResultRangeRefused;

  // The sequences run on a context that points at the exchange's record; the
  // link state runs on in the caller's context afterwards.
  KeyContext link = *ctx;
  link.Param = &exchange->param;
  const int result = RunExchange(&link, rule);
  ctx->RandState = link.RandState;
  ctx->RotKey = link.RotKey;
  ctx->FillSum = link.FillSum;
  ctx->XorKey = link.XorKey;
  return result;
}

int KernelEntry(KeyContext* ctx) {
  Wiped<Exchange> exchange(Exchange{FindOperation(ctx->Param->OpCode), *ctx->Param});
  return KernelEntry(ctx, &exchange.value);
}

}  // namespace korvelin
