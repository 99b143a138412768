// VUZAKernelEntry: checks a client operation, maps it onto the key's command
// sequences and runs KernelEntry zero, one or two times, each time on an
// exchange record of its own, so that the caller's parameters stay as given.

#include <cstring>
#include <utility>

#include "key/operations/kernel_entry.h"
#include "key/operations/operation_table.h"
#include "key/operations/operations.h"
#include "key/wiped.h"

namespace korvelin {
namespace {

constexpr uint16_t kWindowBase = 1024;    // key address of client address 0
constexpr uint16_t kNewerPairCell = 200;  // Mapping::kPairSwap on newer keys

int CheckParameters(const KeyParam& param) {
  if (param.Serial > kLastOlderSerial && param.Model > kMaxModel) return kCheckModel;
  const RequestRule* rule = FindRequestRule(param.OpCode);
  if (rule == nullptr) return 0;  // refused by the mapping
  // The window operations bound only the end address; their byte count must
  // also fit the 256-byte Data (writes) or the 255 answers a sequential
  // reply can count (reads): the count bounds of their rows.
  switch (CheckRequest(*rule, param.Serial, param.VokAddr, param.VokBytes)) {
    case RuleBreach::kNone:
      return 0;
    case RuleBreach::kNoWindow:
      return kCheckOldKey;
    case RuleBreach::kCount:
      return kOperations[IndexOfOperation(param.OpCode)].count_refusal;
    case RuleBreach::kEmptyRange:
    case RuleBreach::kPastLowCells:
    case RuleBreach::kRestrictedCells:
    case RuleBreach::kOutsideCells:
    case RuleBreach::kPastWindow:
      break;
  }
  return kCheckRange;
}

int RunAtAddress(KeyContext* ctx, Exchange* exchange, uint16_t addr, uint16_t bytes) {
  exchange->param.VokAddr = addr;
  exchange->param.VokBytes = bytes;
  return KernelEntry(ctx, exchange);
}

// Operations 15 and 16: each 8-byte half of Data[0..15] is one exchange.
int RunTwoPass(KeyContext* ctx, Exchange* exchange, uint16_t addr) {
  uint8_t* const out = ctx->OutData;
  KeyParam* const param = &exchange->param;

  param->VokAddr = addr;
  if (const int result = KernelEntry(ctx, exchange); result != 0) return result;

  uint8_t first_answer[8];
  std::memcpy(first_answer, out, sizeof first_answer);
  std::memmove(param->Data, param->Data + 8, 8);
  param->VokAddr = addr;
  const int result = KernelEntry(ctx, exchange);
  if (result == 0) {
    std::memcpy(out + 8, out, 8);
    std::memcpy(out, first_answer, sizeof first_answer);
  }
  return result;
}

// Runs the operation as its mapping says, on an exchange record of its own:
// the caller's KeyParam is only read.
int RunMapped(KeyContext* ctx, const OperationRule& rule) {
  const KeyParam& asked = *ctx->Param;
  Wiped<Exchange> wiped(Exchange{&rule, asked});
  Exchange* const exchange = &wiped.value;
  KeyParam* const param = &exchange->param;
  const bool older = rule.serial == SerialRule::kOlderNewer && asked.Serial <= kLastOlderSerial;
  const auto window_cell = [&] {
    return static_cast<uint16_t>(rule.cell + (asked.VokAddr & 0xFF));
  };
  switch (rule.mapping) {
    case Mapping::kAsIs:
      return KernelEntry(ctx, exchange);
    case Mapping::kFixedCell:
      return RunAtAddress(ctx, exchange, rule.cell, rule.cell_count);
    case Mapping::kPairSwap:
      if (older) return RunAtAddress(ctx, exchange, rule.cell, rule.cell_count);
      // Newer keys take the two byte pairs in the other order; the count of
      // 4 is set by the sequence after the credential frame announced 0.
      std::swap(param->Data[0], param->Data[2]);
      std::swap(param->Data[1], param->Data[3]);
      return RunAtAddress(ctx, exchange, kNewerPairCell, 0);
    case Mapping::kNewerOnly:
      return older ? 0 : KernelEntry(ctx, exchange);
    case Mapping::kWindow:
      param->VokAddr = static_cast<uint16_t>(asked.VokAddr + kWindowBase);
      return KernelEntry(ctx, exchange);
    case Mapping::kTwoPass:
      return RunTwoPass(ctx, exchange, window_cell());
    case Mapping::kWindowCell:
      param->VokAddr = window_cell();
      return KernelEntry(ctx, exchange);
    case Mapping::kModelChange:
      if (older) return 0;
      if (asked.Data[0] > kMaxModel) return kRawBadModel;
      return RunAtAddress(ctx, exchange, rule.cell, rule.cell_count);
    case Mapping::kHighWrite:
      exchange->rule = FindOperation(rule.carried_by);
      param->OpCode = rule.carried_by;
      param->VokAddr = rule.cell;
      return KernelEntry(ctx, exchange);
    case Mapping::kHostCompute: {
      const int result = KernelEntry(ctx, exchange);
      return result == kCredentialFrameOffset + kLinkSendFailed ? kRawHostFrame : result;
    }
  }
  return kResultUnknownOpCode;
}

}  // namespace

int VUZAKernelEntry(KeyContext* ctx) {
  const KeyParam& param = *ctx->Param;
  if (const int check = CheckParameters(param); check != 0) return check;
  const OperationRule* rule = FindOperation(param.OpCode);
  const int raw = rule != nullptr ? RunMapped(ctx, *rule) : kResultUnknownOpCode;
  return raw == 0 ? 0 : Exchanged(raw);
}

}  // namespace korvelin
