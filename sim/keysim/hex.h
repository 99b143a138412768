// Lower-case hex text of a byte run, two digits a byte, as keysim's trace,
// the emulated devices' records and the check program print it.
//
// Pure; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvelin::keysim {

inline std::string Hex(const uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace korvelin::keysim
