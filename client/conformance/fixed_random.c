/*
 * For the conformance tests only: getrandom(2) handing out fixed bytes, so
 * that a client's request (its seed or nonce) is the one of a case.
 *
 * While the environment variable KORVELIN_TEST_RANDOM holds at least
 * 2 * length hex digits, a call fills its buffer from the first of them (the
 * same bytes on every call); otherwise it asks the kernel. The C library's
 * conformance test links this file; other languages load it with LD_PRELOAD
 * (it is built as libkorvelin_fixed_random.so). Never part of an installed
 * library.
 */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  const char* hex = getenv("KORVELIN_TEST_RANDOM");
  if (hex == NULL || strlen(hex) < 2 * length) {
    return syscall(SYS_getrandom, buffer, length, flags);
  }
  unsigned char* out = buffer;
  for (size_t i = 0; i < length; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return syscall(SYS_getrandom, buffer, length, flags);
    out[i] = (unsigned char)(high * 16 + low);
  }
  return (ssize_t)length;
}
