// Wiped<T>: a plain record that holds key material or a clear request or
// reply, wiped with OPENSSL_cleanse when it goes out of scope, whatever path
// leaves the scope.
//
// Threading: as the record it wraps. Ownership: owns the record.
#pragma once

#include <openssl/crypto.h>

#include <type_traits>

namespace korvelin {

template <typename T>
struct Wiped {
  static_assert(std::is_trivially_copyable_v<T>);
  T value{};

  Wiped() = default;
  explicit Wiped(const T& from) : value(from) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

}  // namespace korvelin
