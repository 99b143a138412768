// The operation table: for each client operation code, written once, all
// that the code stands for: the sequence that carries it out, the command
// codes it sends to older and newer keys, the layout of its credential frame,
// the data it sends and the shape of its reply, how its serial number splits
// the keys, what VUZAKernelEntry answers for a byte count out of bounds, the
// byte-count bound of KernelEntry's range guard and the mapping onto the
// key's cells. The address and byte-count checks themselves are the rows of
// key/protocol/request_rules.h, which the clients judge requests by; a
// static_assert below holds both tables to the same codes. The checks and
// the mapping (operation_entry.cpp) look an
// operation code up here; everything below them (the sequences, the frames)
// reads the rule it is given and never an operation code. An operation code
// not in the table is unknown.
//
// Threading: constant data, readable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "key/link/link.h"
#include "key/operations/result_codes.h"
#include "key/protocol/request_rules.h"
#include "key/protocol/wire_format.h"

namespace korvelin {

// The bounds of the checks (kMaxSequentialAnswers, kMaxComputeBytes, ...)
// are in key/protocol/wire_format.h, and each operation's address and count
// checks in key/protocol/request_rules.h, which the clients share.
// Where operation 62's input bytes start in Data.
inline constexpr uint16_t kHostInputOffset = 4;

// One command code of a command frame. `bit7_only` codes take only bit 7 from
// their random byte; the others take bits 7 and 0.
struct CommandCode {
  uint8_t code;
  bool bit7_only = false;
};

// The command frame of an operation: its codes, and whether it goes out twice.
struct CommandPlan {
  std::array<CommandCode, 4> codes{};
  uint8_t count = 0;
  bool twice = false;
};

constexpr CommandPlan Commands(bool twice, std::initializer_list<CommandCode> codes) {
  CommandPlan plan{};
  for (const CommandCode& code : codes) plan.codes[plan.count++] = code;
  plan.twice = twice;
  return plan;
}
constexpr CommandPlan Once(std::initializer_list<CommandCode> codes) {
  return Commands(false, codes);
}
constexpr CommandPlan Twice(std::initializer_list<CommandCode> codes) {
  return Commands(true, codes);
}

// The frame that identifies the host to the key in a host-identified
// operation, instead of the address credential frame.
enum class HostFrame : uint8_t {
  kNone,
  kHostId,        // Send_HostID
  kHostPassword,  // Send_HostID_Password
  kSubCode,       // Send_HostID_Password_SubCode_InLen_OutLen
};

// What an exchange reads back, and what it makes of it.
enum class ReplyKind : uint8_t {
  kNone,         // nothing
  kIndexed,      // `answers` answers, index bits `index_mask`, into the output
  kAcknowledge,  // kIndexed, and the two bytes must be AA 55
  kPicked,       // kIndexed into scratch; `pick_count` bytes from `pick_from` go out
  kSequential,   // `bytes` answers in order (0: the record's VokBytes)
  kStatus,       // kIndexed; a first byte other than 0 is a refusal
  kRotated,      // kIndexed; the 32-bit answer rotated back by operation 4's dummy sum
  kReversed,     // kIndexed; the four bytes in the other order
  kHostLengths,  // InLen bytes from Data[4] sent, then OutLen answers in order
};

struct ReplyShape {
  ReplyKind kind = ReplyKind::kNone;
  uint8_t answers = 0;
  uint8_t index_mask = 0;
  uint8_t pick_from = 0;
  uint8_t pick_count = 0;
  uint16_t bytes = 0;
};

constexpr ReplyShape Indexed(uint8_t answers, uint8_t index_mask,
                             ReplyKind kind = ReplyKind::kIndexed) {
  return ReplyShape{.kind = kind, .answers = answers, .index_mask = index_mask};
}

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
  kOlderNewer,  // keys up to kLastOlderSerial behave otherwise (IsNewerKey)
};
inline constexpr uint32_t kLastOlderSerial = kFirstNewerSerial - 1;  // 871439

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

// Which kind of use an operation is, for the daemon's access policy: every
// operation code belongs to exactly one class. The policy names classes,
// never codes, so that a new operation needs a class here and nothing more.
enum class OperationClass : uint8_t {
  kNone,     // not an operation of the table (no rule names it but `*`)
  kCheck,    // asks whether the key is there and what it says of itself
  kRead,     // reads the key's memory or its host record
  kWrite,    // changes the key's memory cells
  kCompute,  // sends data through the key's functions and takes the answer
  kManage,   // changes what the key says of itself: model, label, identity cells, host record
};
inline constexpr int kOperationClasses = 5;  // kCheck..kManage

// The class's name as the access policy spells it; "" for kNone.
constexpr const char* OperationClassName(OperationClass c) {
  switch (c) {
    case OperationClass::kCheck:
      return "check";
    case OperationClass::kRead:
      return "read";
    case OperationClass::kWrite:
      return "write";
    case OperationClass::kCompute:
      return "compute";
    case OperationClass::kManage:
      return "manage";
    case OperationClass::kNone:
      break;
  }
  return "";
}

struct OperationRule {
  uint8_t op;
  OperationClass klass = OperationClass::kNone;
  Sequence sequence;
  SerialRule serial = SerialRule::kNone;
  // What VUZAKernelEntry answers when the byte count is outside the bounds
  // of the operation's RequestRule (0 for an operation without them).
  int count_refusal = 0;
  // Range guard of KernelEntry: the largest VokBytes the sequence can take
  // (0: no bound). With `newer_sets_count` newer keys are not bounded, as
  // their sequence sets the count itself.
  uint16_t area_limit = 0;
  bool newer_sets_count = false;
  Mapping mapping = Mapping::kAsIs;
  uint16_t cell = 0;
  uint16_t cell_count = 0;
  // Mapping::kHighWrite: the operation whose rule carries it out.
  uint8_t carried_by = 0;
  // A success changes the key's model to Data[0].
  bool sets_model = false;

  // What one exchange of the operation sends and reads.
  CommandPlan older_command{};  // keys up to kLastOlderSerial
  CommandPlan newer_command{};  // keys from kFirstNewerSerial
  AddressLayout credential{};   // the address credential frame, where one is sent
  HostFrame host_frame = HostFrame::kNone;
  // Data bytes sent after the credential or host frame, from Data[0]
  // (Sequence::kAddress and kHost; 0: none). The memory writes send VokBytes,
  // on newer keys `newer_data_bytes` when that is not 0.
  uint16_t data_bytes = 0;
  uint16_t newer_data_bytes = 0;
  FillerRuns data_runs = FillerRuns::kStandard;
  ReplyShape reply{};
  // A write that ends with the descriptor refresh.
  bool refresh = false;
};

// The command plan for a key of serial number `serial`.
constexpr const CommandPlan& CommandsFor(const OperationRule& rule, uint32_t serial) {
  return serial >= kFirstNewerSerial ? rule.newer_command : rule.older_command;
}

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
  using RK = ReplyKind;
  using HF = HostFrame;
  // Commands of the memory writes to the key's cells.
  constexpr CommandPlan kCellWriteOlder = Once({{124}});
  constexpr CommandPlan kCellWriteNewer = Once({{4}, {12}, {42}, {114}});
  constexpr ReplyShape kSequentialReply{.kind = RK::kSequential};
  return std::array{
      R{.op = 1,
        .klass = OperationClass::kCheck,
        .sequence = S::kQuery,
        .older_command = Twice({{6}}),
        .newer_command = Twice({{6}}),
        .reply = Indexed(2, 3, RK::kAcknowledge)},
      R{.op = 2,
        .klass = OperationClass::kRead,
        .sequence = S::kMemory,
        .area_limit = kSeq,
        .older_command = Once({{120}}),
        .newer_command = Once({{4}, {10}}),
        .reply = kSequentialReply},
      R{.op = 3,
        .klass = OperationClass::kWrite,
        .sequence = S::kMemory,
        .area_limit = kData,
        .older_command = kCellWriteOlder,
        .newer_command = kCellWriteNewer,
        .refresh = true},
      R{.op = 4,
        .klass = OperationClass::kCompute,
        .sequence = S::kCompute,
        .count_refusal = kCheckCount,
        .area_limit = kMaxComputeBytes,
        .older_command = Twice({{122}}),
        .newer_command = Once({{4}, {6}}),
        .credential = {.length = 16, .host_only = true},
        .data_runs = FillerRuns::kShort,
        .reply = Indexed(4, 7, RK::kRotated)},
      R{.op = 5,
        .klass = OperationClass::kCheck,
        .sequence = S::kQuery,
        .older_command = Twice({{4}, {8}, {2}}),
        .newer_command = Twice({{4}, {8}, {2}}),
        .reply =
            {.kind = RK::kPicked, .answers = 3, .index_mask = 7, .pick_from = 1, .pick_count = 2}},
      R{.op = 6,
        .klass = OperationClass::kManage,
        .sequence = S::kMemory,
        .area_limit = kData,
        .mapping = M::kFixedCell,
        .cell = 204,
        .cell_count = 2,
        .older_command = kCellWriteOlder,
        .newer_command = kCellWriteNewer,
        .refresh = true},
      R{.op = 7,
        .klass = OperationClass::kManage,
        .sequence = S::kMemory,
        .serial = SR::kOlderNewer,
        .area_limit = kData,
        .newer_sets_count = true,
        .mapping = M::kPairSwap,
        .cell = 206,
        .cell_count = 2,
        .older_command = kCellWriteOlder,
        .newer_command = kCellWriteNewer,
        // Newer keys: the credential frame announced 0 bytes, the four
        // reordered bytes follow.
        .newer_data_bytes = 4,
        .refresh = true},
      R{.op = 8,
        .klass = OperationClass::kCheck,
        .sequence = S::kByteFrame,
        .serial = SR::kOlderNewer,
        .mapping = M::kNewerOnly,
        .older_command = Twice({{4}, {4}, {116}}),
        .newer_command = Twice({{4}, {4}, {116}}),
        .credential = {.host_only = true},
        .reply = Indexed(2, 3, RK::kAcknowledge)},
      R{.op = 9,
        .klass = OperationClass::kCheck,
        .sequence = S::kQuery,
        .older_command = Twice({{4}, {8}, {2}}),
        .newer_command = Twice({{4}, {8}, {2}}),
        .reply =
            {.kind = RK::kPicked, .answers = 3, .index_mask = 7, .pick_from = 0, .pick_count = 1}},
      R{.op = 10,
        .klass = OperationClass::kManage,
        .sequence = S::kMemory,
        .area_limit = kData,
        .mapping = M::kFixedCell,
        .cell = 203,
        .cell_count = 1,
        .older_command = kCellWriteOlder,
        .newer_command = kCellWriteNewer,
        .refresh = true},
      R{.op = 11,
        .klass = OperationClass::kCheck,
        .sequence = S::kQuery,
        .older_command = Twice({{4}, {8}, {8}}),
        .newer_command = Twice({{4}, {8}, {8}}),
        .reply = Indexed(4, 7)},
      R{.op = 13,
        .klass = OperationClass::kRead,
        .sequence = S::kMemory,
        .count_refusal = kCheckRange,
        .area_limit = kSeq,
        .mapping = M::kWindow,
        .older_command = Once({{4}, {16, true}}),
        .newer_command = Once({{4}, {16, true}}),
        .credential = {.high_pair = true},
        .reply = kSequentialReply},
      R{.op = 14,
        .klass = OperationClass::kWrite,
        .sequence = S::kMemory,
        .count_refusal = kCheckRange,
        .area_limit = kData,
        .mapping = M::kWindow,
        .older_command = Once({{4}, {18}, {84}, {44}}),
        .newer_command = Once({{4}, {18}, {84}, {44}}),
        .credential = {.high_pair = true}},
      R{.op = 15,
        .klass = OperationClass::kCompute,
        .sequence = S::kAddress,
        .mapping = M::kTwoPass,
        .cell = 256,
        .older_command = Once({{4}, {20}}),
        .newer_command = Once({{4}, {20}}),
        .credential = {.high_first = true},
        .data_bytes = 8,
        .reply = Indexed(8, 7)},
      R{.op = 16,
        .klass = OperationClass::kCompute,
        .sequence = S::kAddress,
        .mapping = M::kTwoPass,
        .cell = 512,
        .older_command = Once({{4}, {20}}),
        .newer_command = Once({{4}, {20}}),
        .credential = {.high_first = true},
        .data_bytes = 8,
        .reply = Indexed(8, 7)},
      R{.op = 17,
        .klass = OperationClass::kWrite,
        .sequence = S::kAddress,
        .mapping = M::kWindowCell,
        .cell = 768,
        .older_command = Once({{4}, {20}}),
        .newer_command = Once({{4}, {20}}),
        .credential = {.high_first = true}},
      R{.op = 18,
        .klass = OperationClass::kWrite,
        .sequence = S::kAddress,
        .mapping = M::kWindowCell,
        .cell = 1027,
        .older_command = Once({{4}, {20}}),
        .newer_command = Once({{4}, {20}}),
        .credential = {.high_first = true}},
      R{.op = 20,
        .klass = OperationClass::kCheck,
        .sequence = S::kQuery,
        .older_command = Twice({{4}, {8}, {4}}),
        .newer_command = Twice({{4}, {8}, {4}}),
        .reply = Indexed(8, 7)},
      R{.op = 21,
        .klass = OperationClass::kManage,
        .sequence = S::kMemory,
        .serial = SR::kOlderNewer,
        .area_limit = kData,
        .mapping = M::kModelChange,
        .cell = 248,
        .cell_count = 1,
        .sets_model = true,
        .older_command = kCellWriteOlder,
        .newer_command = kCellWriteNewer,
        .refresh = true},
      R{.op = 22,
        .klass = OperationClass::kCheck,
        .sequence = S::kQuery,
        .older_command = Twice({{4}, {8, true}, {10, true}}),
        .newer_command = Twice({{4}, {8, true}, {10, true}}),
        .reply = Indexed(1, 1)},
      R{.op = 25,
        .klass = OperationClass::kWrite,
        .sequence = S::kNone,
        .count_refusal = kCheckRange,
        .mapping = M::kHighWrite,
        .cell = 256,
        .carried_by = 14},
      R{.op = 26,
        .klass = OperationClass::kManage,
        .sequence = S::kMemory,
        .area_limit = kData,
        .mapping = M::kFixedCell,
        .cell = 240,
        .cell_count = 8,
        .older_command = kCellWriteOlder,
        .newer_command = kCellWriteNewer,
        .refresh = true},
      R{.op = 30,
        .klass = OperationClass::kCheck,
        .sequence = S::kQuery,
        .older_command = Twice({{4}, {8}, {6}}),
        .newer_command = Twice({{4}, {8}, {6}}),
        .reply = Indexed(2, 3)},
      R{.op = 45,
        .klass = OperationClass::kCheck,
        .sequence = S::kQuery,
        .older_command = Twice({{4}, {8}, {4}}),
        .newer_command = Twice({{4}, {8}, {4}}),
        .reply = Indexed(8, 7)},
      R{.op = 60,
        .klass = OperationClass::kRead,
        .sequence = S::kHost,
        .older_command = Once({{4}, {22}}),
        .newer_command = Once({{4}, {22}}),
        .host_frame = HF::kHostId,
        // Always 16 answers, whatever count the client gave.
        .reply = {.kind = RK::kSequential, .bytes = 16}},
      R{.op = 61,
        .klass = OperationClass::kManage,
        .sequence = S::kHost,
        .older_command = Once({{4}, {24}}),
        .newer_command = Once({{4}, {24}}),
        .host_frame = HF::kHostPassword,
        .data_bytes = 16,
        .reply = Indexed(1, 1, RK::kStatus)},
      R{.op = 62,
        .klass = OperationClass::kCompute,
        .sequence = S::kHost,
        .older_command = Once({{4}, {8}, {24}}),
        .newer_command = Once({{4}, {8}, {24}}),
        .host_frame = HF::kSubCode,
        .reply = {.kind = RK::kHostLengths},
        .refresh = true},
      R{.op = 64,
        .klass = OperationClass::kCompute,
        .sequence = S::kHost,
        .count_refusal = kCheckCount,
        .mapping = M::kHostCompute,
        .older_command = Once({{4}, {30}}),
        .newer_command = Once({{4}, {30}}),
        .host_frame = HF::kHostId,
        .data_bytes = kHostComputeBytes,
        .reply = Indexed(4, 7, RK::kReversed)},
  };
}();

// The rule of operation `op`, or null for an unknown operation code.
constexpr const OperationRule* FindOperation(uint8_t op) {
  for (const OperationRule& rule : kOperations) {
    if (rule.op == op) return &rule;
  }
  return nullptr;
}

// The index of operation `op` in kOperations, or kOperations.size() for an
// unknown code. The compile-time checks go by index: GCC's sanitizer builds
// refuse a comparison of FindOperation's pointer in a constant expression.
constexpr std::size_t IndexOfOperation(uint8_t op) {
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    if (kOperations[i].op == op) return i;
  }
  return kOperations.size();
}

// The class of operation `op`; kNone for an unknown operation code.
constexpr OperationClass ClassOf(uint8_t op) {
  const std::size_t i = IndexOfOperation(op);
  return i == kOperations.size() ? OperationClass::kNone : kOperations[i].klass;
}

namespace operation_table_detail {
constexpr bool EveryOperationHasOneClass() {
  for (const OperationRule& rule : kOperations) {
    if (rule.klass == OperationClass::kNone) return false;
    // Codes are unique, so that a code's class is never in doubt.
    int seen = 0;
    for (const OperationRule& other : kOperations) seen += other.op == rule.op ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}
}  // namespace operation_table_detail
static_assert(operation_table_detail::EveryOperationHasOneClass(),
              "every operation code belongs to exactly one class");
// The classes the documentation promises for the clients' named operations.
static_assert(ClassOf(1) == OperationClass::kCheck && ClassOf(2) == OperationClass::kRead &&
              ClassOf(3) == OperationClass::kWrite && ClassOf(4) == OperationClass::kCompute &&
              ClassOf(13) == OperationClass::kRead && ClassOf(14) == OperationClass::kWrite &&
              ClassOf(21) == OperationClass::kManage && ClassOf(60) == OperationClass::kRead &&
              ClassOf(61) == OperationClass::kManage && ClassOf(62) == OperationClass::kCompute &&
              ClassOf(64) == OperationClass::kCompute && ClassOf(99) == OperationClass::kNone);

namespace operation_table_detail {
// Whether operation `op` sends the key's password to the key, from the
// frames its sequence sends. Unknown operations send nothing.
constexpr bool FramesSendPassword(uint8_t op) {
  std::size_t i = IndexOfOperation(op);
  if (i == kOperations.size()) return false;
  if (kOperations[i].mapping == Mapping::kHighWrite) {
    i = IndexOfOperation(kOperations[i].carried_by);
    if (i == kOperations.size()) return false;
  }
  const OperationRule& rule = kOperations[i];
  switch (rule.sequence) {
    case Sequence::kMemory:
    case Sequence::kAddress:
    case Sequence::kCompute:
      // A credential frame for the host alone carries no password.
      return !rule.credential.host_only;
    case Sequence::kHost:
      return rule.host_frame == HostFrame::kHostPassword || rule.host_frame == HostFrame::kSubCode;
    default:
      return false;
  }
}

// The clients judge requests by kRequestRules alone, so each of its rows
// must say what this table does: the same codes in the same order, a count
// refusal exactly where there are count bounds, the password where the
// frames send it, and an address check only where the request's address is
// the one the exchange uses.
constexpr bool RequestRulesAreTheTables() {
  if (kRequestRules.size() != kOperations.size()) return false;
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    const OperationRule& op = kOperations[i];
    const RequestRule& request = kRequestRules[i];
    if (request.op != op.op) return false;
    if ((request.max_count != 0) != (op.count_refusal != 0)) return false;
    if (request.sends_password != FramesSendPassword(op.op)) return false;
    if (request.address != AddressRule::kNone && op.mapping != Mapping::kAsIs &&
        op.mapping != Mapping::kWindow) {
      return false;  // the check would judge an address the mapping replaces
    }
  }
  return true;
}
}  // namespace operation_table_detail
static_assert(operation_table_detail::RequestRulesAreTheTables(),
              "key/protocol/request_rules.h and the operation table agree");
static_assert(SendsPassword(2) && SendsPassword(3) && SendsPassword(61) && SendsPassword(62));
static_assert(!SendsPassword(1) && !SendsPassword(4) && !SendsPassword(60) && !SendsPassword(99));

}  // namespace korvelin
