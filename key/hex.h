// Lower-case hex text of a byte run, two digits a byte: how keys, records and
// traces are printed and written across the project.
//
// Pure; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvelin {

// Writes the 2 * `size` digits of `bytes` to `out` (no terminating zero),
// for text that must not pass through a string that is never wiped.
inline void HexDigits(const uint8_t* bytes, std::size_t size, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

inline std::string Hex(const uint8_t* bytes, std::size_t size) {
  std::string text(2 * size, '0');
  HexDigits(bytes, size, text.data());
  return text;
}

}  // namespace korvelin
