// KernelEntry: one exchange with a key, and the blocks its sequences share.

#include "key/operations/kernel_entry.h"

#include <algorithm>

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

}  // namespace

void BuildCommandFrame(KeyContext* ctx, SendBuffer* buffer,
                       std::initializer_list<CommandCode> codes) {
  buffer->Count = static_cast<uint8_t>(codes.size());
  buffer->Mode = 0;
  uint8_t index = 0;
  for (const CommandCode& c : codes) {
    // Value bits before tag bits, item by item: the key-side decoding does
    // not care, but the masking generator's sequence does.
    const auto r1 = static_cast<uint8_t>(VUZARandom(ctx, 256));
    const auto r2 = static_cast<uint8_t>(VUZARandom(ctx, 256));
    const uint8_t random_bits = c.bit7_only ? (r1 & 0x80) : (r1 & 0x81);
    const auto value = static_cast<uint8_t>(c.code | random_bits);
    const auto tag = static_cast<uint8_t>((r2 & 0xF8) | index);
    SetPairedItem(buffer, index, value, tag);
    ++index;
  }
}

int SendCommandOnce(KeyContext* ctx, const SendBuffer* buffer) {
  const int result = VUZASendCommand(ctx, buffer);
  return result == 0 ? 0 : result + kCommandFrameOffset;
}

int SendCommandTwice(KeyContext* ctx, const SendBuffer* buffer) {
  if (const int result = SendCommandOnce(ctx, buffer); result != 0) return result;
  return SendCommandOnce(ctx, buffer);
}

int SendAddressCredentials(KeyContext* ctx) {
  const int result = Send_HostID_Password_VokAddr_VokBytes(ctx);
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
    if (const int result = VUZASendData(ctx, &buffer); result != 0) {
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

int KernelEntry(KeyContext* ctx) {
  const OperationRule* rule = FindOperation(ctx->Param->OpCode);
  if (ExceedsWorkAreas(rule, *ctx->Param)) return kResultRangeRefused;

  ctx->FillSum = 0;
  if (const int result = SendBeginCodeandSerial(ctx); result != 0) {
    return result + kOpeningFrameOffset;
  }

  switch (rule != nullptr ? rule->sequence : Sequence::kNone) {
    case Sequence::kQuery:
      return RunQueryOperation(ctx);
    case Sequence::kMemory:
      return RunMemoryOperation(ctx);
    case Sequence::kCompute:
      return RunComputeOperation(ctx);
    case Sequence::kByteFrame:
      return RunByteFrameOperation(ctx);
    case Sequence::kAddress:
      return RunAddressOperation(ctx);
    case Sequence::kHost:
      return RunHostOperation(ctx);
    case Sequence::kNone:
      break;
  }
  // The opening frame has gone out; nothing else does.
  return kResultUnknownOpCode;
}

}  // namespace korvelin
