// The daemon's per-operation bounds as the clients check them before
// sending: the library returns KORVELIN_E_ARGUMENT for a request outside
// them, kvctl prints the reason. The numbers come from key/protocol/wire_format.h,
// which the daemon's checks use too.
//
// Threading: constant expressions, no state.
#pragma once

#include <cstdint>

#include "key/protocol/wire_format.h"

namespace korvelin::client {

// Why the daemon would refuse `bytes` bytes at `addr` for the memory
// operations 2 (read), 3 (write), 13 (read_upper) and 14 (write_upper) on the
// key with serial number `serial`; null when it would not, and for any other
// operation code. The byte count's own range (1..255 or 1..256) is checked
// by the caller.
constexpr const char* MemoryRangeProblem(uint8_t op_code, uint32_t serial, unsigned addr,
                                         unsigned bytes) {
  const unsigned end = addr + bytes;
  const bool restricted = serial <= kLastRestrictedSerial;
  switch (op_code) {
    case 2:
      return end > kLowCellLimit ? "addr + bytes must not exceed 200 (the key's free cells)"
                                 : nullptr;
    case 3:
      if (end <= kLowCellLimit) return nullptr;
      if (restricted) {
        return "addr + bytes must not exceed 200 (the free cells; keys up to serial 871438 "
               "have no upper cells)";
      }
      if (addr >= kUpperCellsStart && end <= kCellLimit) return nullptr;
      return "the range must end within cells 0..199 or lie within cells 248..255";
    case 13:
    case 14:
      if (restricted) return "keys up to serial 871438 have no upper memory window";
      return end > kWindowLimit ? "addr + bytes must not exceed 31744 (the window's size)"
                                : nullptr;
    default:
      return nullptr;
  }
}

// The numbers in the texts above are the constants'.
static_assert(kLowCellLimit == 200 && kUpperCellsStart == 248 && kCellLimit == 256 &&
              kWindowLimit == 31744 && kLastRestrictedSerial == 871438);

}  // namespace korvelin::client
