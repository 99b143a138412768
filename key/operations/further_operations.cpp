// Further operations: 4 (data interleaved with dummy items, rotated answer),
// 8 (one byte frame, acknowledged) and 15 to 18 (address only, or one 8-byte
// exchange).

#include <algorithm>
#include <cstddef>

#include "key/operations/kernel_entry.h"

namespace korvelin {
namespace {

constexpr uint8_t kByteFrameTag = 3;

// Builds operation 4's whole item list as (value, tag) byte pairs in `items`
// and returns the number of items. Draws one r64 per data byte, then one r256
// for its tag. `rotation` receives the low four bits of the dummy sum.
std::size_t BuildComputeItems(KeyContext* ctx, uint8_t* items, uint8_t* rotation) {
  const KeyParam& param = *ctx->Param;
  std::size_t count = 0;
  uint8_t sum = 0;
  for (uint16_t i = 0; i < param.VokBytes; ++i) {
    const auto r64 = static_cast<uint8_t>(VUZARandom(ctx, 64));
    if ((r64 & 3) == 1) {
      items[2 * count] = r64;
      items[2 * count + 1] = static_cast<uint8_t>((r64 & 7) | 4);
      sum = static_cast<uint8_t>(sum + ((r64 >> 2) & 15));
      ++count;
    }
    items[2 * count] = param.Data[i];
    const auto r256 = static_cast<uint8_t>(VUZARandom(ctx, 256));
    const bool last = i + 1 == param.VokBytes;
    items[2 * count + 1] =
        last ? static_cast<uint8_t>(r256 | 7) : static_cast<uint8_t>((r256 | 7) & 0x0E);
    ++count;
  }
  *rotation = sum & 15;
  return count;
}

}  // namespace

int RunComputeOperation(KeyContext* ctx, const OperationRule& rule) {
  // Newer keys take the host in a credential frame after the commands; older
  // keys take the commands twice instead.
  if (const int result = SendCommands(ctx, rule); result != 0) return result;
  if (IsNewerKey(ctx->Param->Serial)) {
    if (const int result = SendAddressCredentials(ctx, rule); result != 0) return result;
  }

  // The list is complete before its first frame goes out, so all its draws
  // precede the data frames' own draws.
  uint8_t scratch[kScratchSize] = {};
  uint8_t rotation = 0;
  const std::size_t items = BuildComputeItems(ctx, scratch, &rotation);

  SendBuffer buffer{};
  std::size_t sent = 0;
  do {
    const std::size_t remaining = items - sent;
    const std::size_t chunk = std::min(remaining, kMaxDataItems);
    buffer.Count = static_cast<uint8_t>(chunk);
    buffer.Mode = 0;
    for (std::size_t j = 0; j < chunk; ++j) {
      SetPairedItem(&buffer, j, scratch[2 * (sent + j)], scratch[2 * (sent + j) + 1]);
    }
    sent = remaining > kMaxDataItems ? sent + kMaxDataItems : items;
    if (const int result = VUZASendData(ctx, &buffer, rule.data_runs); result != 0) {
      return result + kDataOrReplyOffset;
    }
  } while (sent != items);

  return ReadReply(ctx, rule, rotation);
}

int RunByteFrameOperation(KeyContext* ctx, const OperationRule& rule) {
  if (const int result = SendCommands(ctx, rule); result != 0) return result;

  // The byte travels as a command item with no random bits; its failure
  // counts as a credential-stage failure.
  SendBuffer byte_frame{};
  byte_frame.Count = 1;
  byte_frame.Mode = 0;
  SetPairedItem(&byte_frame, 0, ctx->Param->Data[0], kByteFrameTag);
  if (const int result = VUZASendCommand(ctx, &byte_frame); result != 0) {
    return result + kCredentialFrameOffset;
  }
  return ReadReply(ctx, rule);
}

int RunAddressOperation(KeyContext* ctx, const OperationRule& rule) {
  if (const int result = SendCommands(ctx, rule); result != 0) return result;
  if (const int result = SendAddressCredentials(ctx, rule); result != 0) return result;
  // The address alone is the whole operation when no data goes with it.
  if (rule.data_bytes == 0) return 0;
  if (const int result = SendDataChunked(ctx, ctx->Param->Data, rule.data_bytes); result != 0) {
    return result;
  }
  return ReadReply(ctx, rule);
}

}  // namespace korvelin
