// korvelin-bench-bus: what the probe's share of a request costs on the bus
// it runs on, piece by piece, with the keys attached now. scripts/bench.sh
// runs it under korvelin-keysim after plugging 1, 8 and 32 keys; it prints
// one line of medians in microseconds:
//
//   keys N list US open_close US one_by_one US probe US
//
//   list        listing the bus with every device descriptor, as the
//               probe's walk does
//   open_close  opening and closing a handle on every key once, as the
//               probe does for the identity requests (and every link
//               transfer does for its key)
//   one_by_one  each key opened, asked for its identity and closed before
//               the next: what the probe cost when it asked them in turn
//   probe       the daemon's probe itself (probe_viviro on libusb)
//
// Each figure is taken `rounds` times (default 50), one after the other.

#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/sample_stats.h"
#include "key/usb/key_identity.h"
#include "key/viviro.h"

namespace korvelin::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The attached keys, each with a reference of its own.
std::vector<libusb_device*> Keys() {
  std::vector<libusb_device*> keys;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(nullptr, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (descriptor.idVendor == kKeyVendorId && descriptor.idProduct == kKeyProductId)
      keys.push_back(libusb_ref_device(list[i]));
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  return keys;
}

double List() {
  const auto start = Clock::now();
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(nullptr, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(list[i], &descriptor);
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  return Since(start);
}

double OpenClose(const std::vector<libusb_device*>& keys) {
  const auto start = Clock::now();
  for (libusb_device* key : keys) {
    libusb_device_handle* handle = nullptr;
    if (libusb_open(key, &handle) == 0) libusb_close(handle);
  }
  return Since(start);
}

double OneByOne(const std::vector<libusb_device*>& keys) {
  const auto start = Clock::now();
  for (libusb_device* key : keys) {
    libusb_device_handle* handle = nullptr;
    if (libusb_open(key, &handle) != 0) continue;
    uint8_t identity[kIdentitySize] = {};
    RequestKeyIdentity(handle, identity, kProbeIdentityTimeoutMs);
    libusb_close(handle);
  }
  return Since(start);
}

std::array<KeySlot, kKeySlots> slots;

double Probe(int* recorded) {
  StaticMutexLock lock(&brix_global_sem);
  const auto start = Clock::now();
  *recorded = probe_viviro();
  return Since(start);
}

int Main(int argc, char** argv) {
  int rounds = 50;
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
    rounds = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
    return 2;
  }
  if (libusb_init(nullptr) != 0) {
    std::fprintf(stderr, "korvelin-bench-bus: libusb_init failed\n");
    return 1;
  }
  {
    StaticMutexLock lock(&brix_global_sem);
    for (std::size_t i = 0; i < kKeySlots; ++i) p_viviro_table[i] = &slots[i];
  }
  const std::vector<libusb_device*> keys = Keys();
  std::vector<double> list, open_close, one_by_one, probe;
  int recorded = 0;
  for (int round = 0; round < rounds; ++round) {
    list.push_back(List());
    open_close.push_back(OpenClose(keys));
    one_by_one.push_back(OneByOne(keys));
    probe.push_back(Probe(&recorded));
  }
  if (recorded != static_cast<int>(std::min(keys.size(), kKeySlots))) {
    std::fprintf(stderr, "korvelin-bench-bus: the probe recorded %d of %zu keys\n", recorded,
                 keys.size());
    return 1;
  }
  std::printf("keys %zu list %.1f open_close %.1f one_by_one %.1f probe %.1f\n", keys.size(),
              Summarise(list).median_us, Summarise(open_close).median_us,
              Summarise(one_by_one).median_us, Summarise(probe).median_us);
  // The keys' references and the slots' go with the process.
  return 0;
}

}  // namespace
}  // namespace korvelin::bench

int main(int argc, char** argv) {
  return korvelin::bench::Main(argc, argv);
}
