// The checks the daemon makes of a request before any key sees it, one row
// per operation code: which part of the key's memory its address and byte
// count must name, the byte counts it takes, and whether it sends the key's
// password. The daemon's operation table (key/operations/operation_table.h)
// lists the same codes in the same order and checks with these rows; the
// client library answers korvelin_request_problem() from them, and
// korvelin-rules-gen writes them out for the Go and Python clients, so no
// client types a rule again.
//
// Threading: constant data and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "key/protocol/wire_format.h"

namespace korvelin {

// The address check of an operation. The two cell rules and the window are
// narrower on restricted keys (serial up to kLastRestrictedSerial).
enum class AddressRule : uint8_t {
  kNone,
  kLowCells,  // a non-empty run ending within the freely writable cells
  kCells,     // restricted keys: kLowCells; others: the free or the upper cells
  kWindow,    // restricted keys refused; a non-empty run within the window
};

struct RequestRule {
  uint8_t op = 0;
  AddressRule address = AddressRule::kNone;
  // VokBytes must lie within min_count..max_count (max_count 0: no check).
  uint16_t min_count = 0;
  uint16_t max_count = 0;
  // The key's password goes to the key: a success shows that the sender
  // knows it, a refusal most likely means a wrong one.
  bool sends_password = false;
};

inline constexpr std::array kRequestRules = [] {
  using R = RequestRule;
  using AR = AddressRule;
  constexpr uint16_t kData = kDataSize;
  return std::array{
      R{.op = 1},
      R{.op = 2, .address = AR::kLowCells, .sends_password = true},
      R{.op = 3, .address = AR::kCells, .sends_password = true},
      R{.op = 4, .min_count = 1, .max_count = kMaxComputeBytes},
      R{.op = 5},
      R{.op = 6, .sends_password = true},
      R{.op = 7, .sends_password = true},
      R{.op = 8},
      R{.op = 9},
      R{.op = 10, .sends_password = true},
      R{.op = 11},
      R{.op = 13,
        .address = AR::kWindow,
        .max_count = kMaxSequentialAnswers,
        .sends_password = true},
      R{.op = 14, .address = AR::kWindow, .max_count = kData, .sends_password = true},
      R{.op = 15, .sends_password = true},
      R{.op = 16, .sends_password = true},
      R{.op = 17, .sends_password = true},
      R{.op = 18, .sends_password = true},
      R{.op = 20},
      R{.op = 21, .sends_password = true},
      R{.op = 22},
      R{.op = 25, .max_count = kData, .sends_password = true},
      R{.op = 26, .sends_password = true},
      R{.op = 30},
      R{.op = 45},
      R{.op = 60},
      R{.op = 61, .sends_password = true},
      R{.op = 62, .sends_password = true},
      R{.op = 64, .min_count = kHostComputeBytes, .max_count = kHostComputeBytes},
  };
}();

// The row of operation `op`, or null for a code the daemon does not know.
constexpr const RequestRule* FindRequestRule(uint8_t op) {
  for (const RequestRule& rule : kRequestRules) {
    if (rule.op == op) return &rule;
  }
  return nullptr;
}

// Whether operation `op` sends the key's password; false for unknown codes.
// (A loop over the rows, not FindRequestRule: GCC's undefined-behaviour
// sanitizer does not take a pointer compared with null as a constant.)
constexpr bool SendsPassword(uint8_t op) {
  for (const RequestRule& rule : kRequestRules) {
    if (rule.op == op) return rule.sends_password;
  }
  return false;
}

// Why the daemon's checks refuse a request. Each refusal has its own value
// so that a client can say which bound it broke.
enum class RuleBreach : uint8_t {
  kNone,
  kEmptyRange,       // an address rule and 0 bytes
  kPastLowCells,     // kLowCells: addr + bytes above kLowCellLimit
  kRestrictedCells,  // kCells on a restricted key: likewise
  kOutsideCells,     // kCells: neither within the free nor within the upper cells
  kNoWindow,         // kWindow on a restricted key
  kPastWindow,       // kWindow: addr + bytes above kWindowLimit
  kCount,            // bytes outside min_count..max_count
};

// The daemon's checks of `rule` for `bytes` bytes at `addr` on the key with
// serial number `serial`, in the daemon's order: the address, then the
// count. The sum is taken without a 16-bit wrap, as the daemon takes it.
constexpr RuleBreach CheckRequest(const RequestRule& rule, uint32_t serial, unsigned addr,
                                  unsigned bytes) {
  const unsigned end = addr + bytes;
  const bool restricted = serial <= kLastRestrictedSerial;
  switch (rule.address) {
    case AddressRule::kNone:
      break;
    case AddressRule::kLowCells:
      if (end > kLowCellLimit) return RuleBreach::kPastLowCells;
      if (bytes == 0) return RuleBreach::kEmptyRange;
      break;
    case AddressRule::kCells:
      if (restricted && end > kLowCellLimit) return RuleBreach::kRestrictedCells;
      if (bytes == 0) return RuleBreach::kEmptyRange;
      if (end > kLowCellLimit && (addr < kUpperCellsStart || end > kCellLimit)) {
        return RuleBreach::kOutsideCells;
      }
      break;
    case AddressRule::kWindow:
      if (restricted) return RuleBreach::kNoWindow;
      if (bytes == 0) return RuleBreach::kEmptyRange;
      if (end > kWindowLimit) return RuleBreach::kPastWindow;
      break;
  }
  if (rule.max_count != 0 && (bytes < rule.min_count || bytes > rule.max_count)) {
    return RuleBreach::kCount;
  }
  return RuleBreach::kNone;
}

}  // namespace korvelin
