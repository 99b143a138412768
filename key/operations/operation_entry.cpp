// VUZAKernelEntry: checks a client operation, maps it onto the key's command
// sequences, runs KernelEntry zero, one or two times and puts the caller's
// parameters back.

#include <cstring>
#include <utility>

#include "key/operations/kernel_entry.h"

namespace korvelin {
namespace {

// The checks compare serial numbers at three different boundaries; each is
// named after what it splits.
constexpr uint32_t kLastOlderSerial = kFirstNewerSerial - 1;  // 871439: ops 7, 8, 21
constexpr uint32_t kLastRestrictedSerial = 871438;            // ops 3, 13, 14

constexpr uint8_t kMaxModel = 15;
constexpr int kCheckRange = 6;
constexpr int kCheckOldKey = 40;
constexpr int kCheckCount = 6000;
constexpr int kCheckModel = 17000;

constexpr int kRawBadModel = 7000;
constexpr int kRawHostFrame = 9000;
constexpr int kResultOffset = 10000;

constexpr unsigned kLowCellLimit = 200;     // end of the freely writable cells
constexpr unsigned kUpperCellsStart = 248;  // cells past the fixed ones
constexpr unsigned kCellLimit = 256;        // end of the cells of ops 2 and 3
constexpr unsigned kWindowLimit = 0x7C00;   // client addresses of ops 13, 14
constexpr uint16_t kWindowBase = 1024;      // key address of client address 0
constexpr uint16_t kOp25Address = 256;

int CheckParameters(const KeyParam& param) {
  const uint8_t op = param.OpCode;
  const unsigned addr = param.VokAddr;
  const unsigned bytes = param.VokBytes;
  const unsigned end = addr + bytes;  // no 16-bit wrap
  const bool restricted = param.Serial <= kLastRestrictedSerial;

  if (param.Serial > kLastOlderSerial && param.Model > kMaxModel) return kCheckModel;
  if (op == 2 || (op == 3 && restricted)) {
    if (end > kLowCellLimit) return kCheckRange;
    if (bytes == 0) return kCheckRange;
  }
  if (op == 3 && !restricted) {
    if (bytes == 0) return kCheckRange;
    if (end > kLowCellLimit && addr < kUpperCellsStart) return kCheckRange;
    if (end > kCellLimit) return kCheckRange;
  }
  if (op == 13 || op == 14) {
    if (restricted) return kCheckOldKey;
    if (bytes == 0) return kCheckRange;
    if (end > kWindowLimit) return kCheckRange;
  }
  if (op == 4 && (bytes < 1 || bytes > kMaxComputeBytes)) return kCheckCount;
  if (op == 64 && bytes != 16) return kCheckCount;
  // The window operations bound only the end address; the byte count must
  // also fit the 256-byte Data (writes) or the 255 answers a sequential
  // reply can count (reads).
  if (op == 13 && bytes > kMaxSequentialAnswers) return kCheckRange;
  if ((op == 14 || op == 25) && bytes > kDataSize) return kCheckRange;
  return 0;
}

int RunAtAddress(KeyContext* ctx, uint16_t addr, uint16_t bytes) {
  ctx->Param->VokAddr = addr;
  ctx->Param->VokBytes = bytes;
  return KernelEntry(ctx);
}

// Operations 15 and 16: each 8-byte half of Data[0..15] is one exchange.
int RunTwoPass(KeyContext* ctx, uint16_t addr) {
  KeyParam* const param = ctx->Param;
  uint8_t* const out = ctx->OutData;

  param->VokAddr = addr;
  if (const int result = KernelEntry(ctx); result != 0) return result;

  uint8_t first_answer[8];
  std::memcpy(first_answer, out, sizeof first_answer);
  std::memmove(param->Data, param->Data + 8, 8);
  param->VokAddr = addr;
  const int result = KernelEntry(ctx);
  if (result == 0) {
    std::memcpy(out + 8, out, 8);
    std::memcpy(out, first_answer, sizeof first_answer);
  }
  return result;  // the caller restores Data
}

int RunMapped(KeyContext* ctx) {
  KeyParam* const param = ctx->Param;
  const bool older = param->Serial <= kLastOlderSerial;
  switch (param->OpCode) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 9:
    case 11:
    case 20:
    case 22:
    case 30:
    case 45:
    case 60:
    case 61:
    case 62:
      return KernelEntry(ctx);
    case 6:
      return RunAtAddress(ctx, 204, 2);
    case 7:
      if (older) return RunAtAddress(ctx, 206, 2);
      // Newer keys take the two byte pairs in the other order; the count of
      // 4 is set by the sequence after the credential frame announced 0.
      std::swap(param->Data[0], param->Data[2]);
      std::swap(param->Data[1], param->Data[3]);
      return RunAtAddress(ctx, 200, 0);
    case 8:
      return older ? 0 : KernelEntry(ctx);
    case 10:
      return RunAtAddress(ctx, 203, 1);
    case 13:
    case 14:
      param->VokAddr = static_cast<uint16_t>(param->VokAddr + kWindowBase);
      return KernelEntry(ctx);
    case 15:
    case 16:
    case 17:
    case 18: {
      const uint8_t op = param->OpCode;
      auto addr = static_cast<uint16_t>((op - 14) * 256 + (param->VokAddr & 0xFF));
      if (op == 18) addr = static_cast<uint16_t>(addr + 3);
      if (op == 15 || op == 16) return RunTwoPass(ctx, addr);
      param->VokAddr = addr;
      return KernelEntry(ctx);
    }
    case 21:
      if (older) return 0;
      if (param->Data[0] > kMaxModel) return kRawBadModel;
      return RunAtAddress(ctx, 248, 1);
    case 25:
      param->OpCode = 14;
      param->VokAddr = kOp25Address;
      return KernelEntry(ctx);
    case 26:
      return RunAtAddress(ctx, 240, 8);
    case 64: {
      const int result = KernelEntry(ctx);
      return result == kCredentialFrameOffset + 1 ? kRawHostFrame : result;
    }
    default:
      return kResultUnknownOpCode;
  }
}

}  // namespace

int VUZAKernelEntry(KeyContext* ctx) {
  KeyParam* const param = ctx->Param;
  if (const int check = CheckParameters(*param); check != 0) return check;

  // Everything the mapping or the sequences may rewrite, restored whatever
  // the outcome.
  const uint8_t op = param->OpCode;
  const uint16_t addr = param->VokAddr;
  const uint16_t bytes = param->VokBytes;
  uint8_t data[kDataSize];
  std::memcpy(data, param->Data, sizeof data);

  const int raw = RunMapped(ctx);

  param->OpCode = op;
  param->VokAddr = addr;
  param->VokBytes = bytes;
  std::memcpy(param->Data, data, sizeof data);
  return raw == 0 ? 0 : raw + kResultOffset;
}

}  // namespace korvelin
