// Shared pieces of the fuzz harnesses: reading a fuzz input as a stream of
// fields, writing seeds in the same layout, the envelope key they use, and
// the check that stops a run when a property does not hold.
//
// Each harness documents its own input layout at its top; make_seeds.cpp
// writes seeds in those layouts with SeedWriter. Not thread-safe; one reader
// per input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "key/protocol/wire_format.h"

namespace korvelin::fuzz {

// The envelope key of the harnesses and their seeds.
inline constexpr std::array<uint8_t, 16> kEnvelopeKey = {
    0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

// Reads fields little-endian from the front of the input. Past the end every
// field reads as zero, so any input, even an empty one, is a complete run.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() {
    const uint16_t low = U8();
    return static_cast<uint16_t>(low | (U8() << 8));
  }
  uint32_t U32() {
    const uint32_t low = U16();
    return low | (static_cast<uint32_t>(U16()) << 16);
  }
  // Fills `n` bytes, with zeros past the end.
  void Bytes(uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = U8();
  }
  // Takes `n` bytes if that many are left; false (and nothing taken) if not.
  bool Take(uint8_t* out, std::size_t n) {
    if (size_ - pos_ < n) return false;
    for (std::size_t i = 0; i < n; ++i) out[i] = data_[pos_++];
    return true;
  }
  std::size_t remaining() const { return size_ - pos_; }
  const uint8_t* rest() const { return data_ + pos_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Builds an input in the layout FuzzInput reads.
class SeedWriter {
 public:
  SeedWriter& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  SeedWriter& U16(uint16_t v) {
    return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8));
  }
  SeedWriter& U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
  }
  SeedWriter& Bytes(const uint8_t* p, std::size_t n) {
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Stops the run with the broken property named; libFuzzer then keeps the
// input as a crash artifact.
[[noreturn]] inline void Violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

// The output area with guard bytes on both sides, filled with a pattern so
// that a write shows unless it happens to store the pattern's own byte.
struct GuardedOutput {
  static constexpr std::size_t kGuard = kOutputSize;
  std::array<uint8_t, kGuard + kOutputSize + kGuard> bytes;

  GuardedOutput() {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 0x5A);
  }
  uint8_t* area() { return bytes.data() + kGuard; }
  // True when nothing outside area[0..limit) differs from `before`.
  bool OnlyChanged(const GuardedOutput& before, std::size_t limit) const {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const bool allowed = i >= kGuard && i < kGuard + limit;
      if (!allowed && bytes[i] != before.bytes[i]) return false;
    }
    return true;
  }
};

}  // namespace korvelin::fuzz

#define FUZZ_REQUIRE(condition) \
  ((condition) ? (void)0 : ::korvelin::fuzz::Violated(#condition, __FILE__, __LINE__))
