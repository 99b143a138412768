// The operation table: for each client operation code, written once, the
// sequence that carries it out, how its serial number splits the keys, the
// address and byte-count checks of VUZAKernelEntry, the byte-count bound of
// KernelEntry's range guard and the mapping onto the key's cells. The checks
// (operation_entry.cpp), the range guard and the choice of sequence
// (kernel_entry.cpp) read it; an operation code not in it is unknown.
//
// Threading: constant data, readable from any thread.
#pragma once

#include <array>
#include <cstdint>

#include "key/link/link.h"
#include "key/wire_format.h"

namespace korvelin {

// The bounds of the checks (kMaxSequentialAnswers, kMaxComputeBytes, ...)
// are in key/wire_format.h, which the clients share.

// The sequence KernelEntry hands over to after the opening frame.
enum class Sequence : uint8_t {
  kNone,       // no sequence of its own (reached only through its mapping)
  kQuery,      // RunQueryOperation
  kMemory,     // RunMemoryOperation
  kCompute,    // RunComputeOperation
  kByteFrame,  // RunByteFrameOperation
  kAddress,    // RunAddressOperation
  kHost,       // RunHostOperation
};

// Where the serial number splits the keys for an operation.
enum class SerialRule : uint8_t {
  kNone,
  kRestricted,  // keys up to kLastRestrictedSerial: a narrower address check
  kOlderNewer,  // keys up to kLastOlderSerial behave otherwise (IsNewerKey)
};
inline constexpr uint32_t kLastOlderSerial = kFirstNewerSerial - 1;  // 871439

// The address check of VUZAKernelEntry.
enum class AddressRule : uint8_t {
  kNone,
  kLowCells,  // a non-empty run ending within the freely writable cells
  kCells,     // restricted keys: kLowCells; others: the free or the upper cells
  kWindow,    // restricted keys refused; a non-empty run within the window
};

// What VUZAKernelEntry does to the request before the exchange.
enum class Mapping : uint8_t {
  kAsIs,         // one exchange as requested
  kFixedCell,    // one exchange at `cell` for `cell_count` bytes
  kPairSwap,     // older keys: kFixedCell; newer: the two byte pairs swapped at 200
  kNewerOnly,    // older keys: success without an exchange
  kWindow,       // the address moved up by the window base
  kTwoPass,      // two exchanges at `cell` + the address's low byte, 8 bytes each
  kWindowCell,   // one exchange at `cell` + the address's low byte
  kModelChange,  // newer keys only; the new model (Data[0]) at most 15
  kHighWrite,    // carried out as operation 14 at `cell`
  kHostCompute,  // one exchange; a refused credential frame gets its own code
};

struct OperationRule {
  uint8_t op;
  Sequence sequence;
  SerialRule serial = SerialRule::kNone;
  AddressRule address = AddressRule::kNone;
  // Byte-count check of VUZAKernelEntry: VokBytes within min..max, else
  // `count_refusal` (0: no check).
  uint16_t min_count = 0;
  uint16_t max_count = 0;
  int count_refusal = 0;
  // Range guard of KernelEntry: the largest VokBytes the sequence can take
  // (0: no bound). With `newer_sets_count` newer keys are not bounded, as
  // their sequence sets the count itself.
  uint16_t area_limit = 0;
  bool newer_sets_count = false;
  Mapping mapping = Mapping::kAsIs;
  uint16_t cell = 0;
  uint16_t cell_count = 0;
};

// Check results of VUZAKernelEntry.
inline constexpr int kCheckRange = 6;
inline constexpr int kCheckCount = 6000;

namespace operation_table_detail {
using S = Sequence;
using M = Mapping;
constexpr uint16_t kData = kDataSize;
constexpr uint16_t kSeq = kMaxSequentialAnswers;
}  // namespace operation_table_detail

inline constexpr std::array kOperations = [] {
  using namespace operation_table_detail;
  using R = OperationRule;
  using SR = SerialRule;
  using AR = AddressRule;
  return std::array{
      R{.op = 1, .sequence = S::kQuery},
      R{.op = 2, .sequence = S::kMemory, .address = AR::kLowCells, .area_limit = kSeq},
      R{.op = 3,
        .sequence = S::kMemory,
        .serial = SR::kRestricted,
        .address = AR::kCells,
        .area_limit = kData},
      R{.op = 4,
        .sequence = S::kCompute,
        .min_count = 1,
        .max_count = kMaxComputeBytes,
        .count_refusal = kCheckCount,
        .area_limit = kMaxComputeBytes},
      R{.op = 5, .sequence = S::kQuery},
      R{.op = 6,
        .sequence = S::kMemory,
        .area_limit = kData,
        .mapping = M::kFixedCell,
        .cell = 204,
        .cell_count = 2},
      R{.op = 7,
        .sequence = S::kMemory,
        .serial = SR::kOlderNewer,
        .area_limit = kData,
        .newer_sets_count = true,
        .mapping = M::kPairSwap,
        .cell = 206,
        .cell_count = 2},
      R{.op = 8, .sequence = S::kByteFrame, .serial = SR::kOlderNewer, .mapping = M::kNewerOnly},
      R{.op = 9, .sequence = S::kQuery},
      R{.op = 10,
        .sequence = S::kMemory,
        .area_limit = kData,
        .mapping = M::kFixedCell,
        .cell = 203,
        .cell_count = 1},
      R{.op = 11, .sequence = S::kQuery},
      R{.op = 13,
        .sequence = S::kMemory,
        .serial = SR::kRestricted,
        .address = AR::kWindow,
        .max_count = kSeq,
        .count_refusal = kCheckRange,
        .area_limit = kSeq,
        .mapping = M::kWindow},
      R{.op = 14,
        .sequence = S::kMemory,
        .serial = SR::kRestricted,
        .address = AR::kWindow,
        .max_count = kData,
        .count_refusal = kCheckRange,
        .area_limit = kData,
        .mapping = M::kWindow},
      R{.op = 15, .sequence = S::kAddress, .mapping = M::kTwoPass, .cell = 256},
      R{.op = 16, .sequence = S::kAddress, .mapping = M::kTwoPass, .cell = 512},
      R{.op = 17, .sequence = S::kAddress, .mapping = M::kWindowCell, .cell = 768},
      R{.op = 18, .sequence = S::kAddress, .mapping = M::kWindowCell, .cell = 1027},
      R{.op = 20, .sequence = S::kQuery},
      R{.op = 21,
        .sequence = S::kMemory,
        .serial = SR::kOlderNewer,
        .area_limit = kData,
        .mapping = M::kModelChange,
        .cell = 248,
        .cell_count = 1},
      R{.op = 22, .sequence = S::kQuery},
      R{.op = 25,
        .sequence = S::kNone,
        .max_count = kData,
        .count_refusal = kCheckRange,
        .mapping = M::kHighWrite,
        .cell = 256},
      R{.op = 26,
        .sequence = S::kMemory,
        .area_limit = kData,
        .mapping = M::kFixedCell,
        .cell = 240,
        .cell_count = 8},
      R{.op = 30, .sequence = S::kQuery},
      R{.op = 45, .sequence = S::kQuery},
      R{.op = 60, .sequence = S::kHost},
      R{.op = 61, .sequence = S::kHost},
      R{.op = 62, .sequence = S::kHost},
      R{.op = 64,
        .sequence = S::kHost,
        .min_count = kHostComputeBytes,
        .max_count = kHostComputeBytes,
        .count_refusal = kCheckCount,
        .mapping = M::kHostCompute},
  };
}();

// The rule of operation `op`, or null for an unknown operation code.
constexpr const OperationRule* FindOperation(uint8_t op) {
  for (const OperationRule& rule : kOperations) {
    if (rule.op == op) return &rule;
  }
  return nullptr;
}

}  // namespace korvelin
