// An in-memory bus for tests of the probe and the dispatch: simulated keys
// (and other devices) attached in order, each reached through its own SimLink,
// with the faults the probe must cope with. While a MemoryBus lives it is the
// active bus (key/usb/bus.h); KeyTable gives the probe its slots.
//
// Only test programs include this header. One MemoryBus at a time; devices
// keep their addresses for the bus's life. Not thread-safe: a test drives
// the probe and the dispatch from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "key/viviro.h"
#include "sim/sim_link.h"
#include "sim/simulated_key.h"

namespace korvelin::testing {

// One attached device. Its SimLink is the device the key table records.
struct MemoryDevice {
  std::unique_ptr<sim::SimulatedKey> key;  // null for a device that is no key
  sim::SimLink link;
  uint16_t vendor_id = kKeyVendorId;
  uint16_t product_id = kKeyProductId;
  int descriptor_result = 0;  // negative: its device descriptor cannot be read
  bool open_fails = false;    // the probe cannot open it
  int identity_bytes = 8;     // what its identity request brings back (< 0: an error)
  // Where it sits; AddKey and AddDevice give each device an address of its
  // own on bus 1. A test that plugs a device in again gives it a new one.
  uint8_t bus_number = 1;
  uint8_t address = 0;
  int identity_requests = 0;  // by the probe
  int references = 0;         // taken by the probe and not yet given back

  LinkDevice device() { return link.device(); }
};

class MemoryBus {
 public:
  MemoryBus();
  ~MemoryBus();
  MemoryBus(const MemoryBus&) = delete;
  MemoryBus& operator=(const MemoryBus&) = delete;

  // Attaches a simulated key after the devices attached so far.
  MemoryDevice& AddKey(uint32_t serial, uint8_t model, uint16_t bcd = 0x0400,
                       uint32_t noise_seed = 1);
  // Attaches a device that is not a key by its IDs.
  MemoryDevice& AddDevice(uint16_t vendor_id, uint16_t product_id);

  std::deque<MemoryDevice> devices;
  int list_result = 0;  // negative: the bus cannot be listed
  int walks = 0;
  // The number of devices of every IdentifyKeys call, in order: the keys
  // that one probe asked together.
  std::vector<std::size_t> identify_batches;
  uint8_t next_address = 2;  // the address the next device gets

  static const BusOps kOps;
};

// Points every slot of p_viviro_table at a slot of its own for its lifetime
// and empties the table again afterwards, each under the key mutex.
class KeyTable {
 public:
  KeyTable();
  ~KeyTable();
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  // A copy of slot `i` taken under the key mutex, as a test looks at what
  // the probe recorded.
  struct SlotCopy {
    LinkDevice device;
    uint32_t serial;
    uint8_t model;
  };
  SlotCopy Slot(std::size_t i) EXCLUDES(brix_global_sem);

  std::array<KeySlot, kKeySlots> slots{};
};

}  // namespace korvelin::testing
