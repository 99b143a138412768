/*
 * Provides an in-memory bus for tests: while a MemoryBus lives, the most recently constructed one
 * backs the callbacks in kOps, which it hands to SetActiveBus and resets on destruction. Each
 * callback finds devices by their link handle and counts walks, identify batches, identity
 * requests and references on them. KeyTable points the global key table at its own slots under
 * brix_global_sem and clears it on destruction.
 */
#include "testing/memory_bus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvelin::testing {
namespace {

// Set by the MemoryBus constructor and cleared by its destructor; with no bus alive, lookups find
// nothing and walks return -1.
MemoryBus* current = nullptr;

MemoryDevice* Find(LinkDevice device) {
  if (current == nullptr) return nullptr;
  for (MemoryDevice& d : current->devices) {
    if (d.device() == device) return &d;
  }
  return nullptr;
}

int WalkDevices(const BusVisitor& visit) {
  if (current == nullptr) return -1;
  ++current->walks;
  // The walk is counted before a negative list_result is returned unchanged.
  if (current->list_result < 0) return current->list_result;
  for (MemoryDevice& d : current->devices) {
    // A visitor returning false ends the walk early, which still returns 0.
    if (!visit(BusDevice{d.device(), d.descriptor_result, d.vendor_id, d.product_id})) break;
  }
  return 0;
}

// Answers at once, one device after the other: the order in which the
// answers come has no bearing on the probe.
int IdentifyKeys(IdentityQuery* queries, std::size_t count) {
  if (current != nullptr) current->identify_batches.push_back(count);
  for (std::size_t i = 0; i < count; ++i) {
    MemoryDevice* d = Find(queries[i].device);
    // Stops at the first missing or unopenable device and returns 1, leaving later queries
    // untouched.
    if (d == nullptr || d->open_fails) {
      queries[i].opened = 1;
      return 1;
    }
    queries[i].opened = 0;
    ++d->identity_requests;
    uint8_t full[8] = {};
    if (d->key != nullptr) d->key->IdentityDescriptor(full);
    // With identity_bytes 12, eight bytes are copied but got reports 12; with -3, none are copied
    // and got reports -3.
    const int n = std::clamp(d->identity_bytes, 0, 8);
    std::memcpy(queries[i].identity, full, static_cast<std::size_t>(n));
    queries[i].got = d->identity_bytes;
  }
  return 0;
}

LinkDevice RetainDevice(LinkDevice device) {
  if (MemoryDevice* d = Find(device)) ++d->references;
  return device;
}

void ReleaseDevice(LinkDevice device) {
  if (MemoryDevice* d = Find(device)) --d->references;
}

void Locate(LinkDevice device, uint8_t* bus, uint8_t* address) {
  MemoryDevice* d = Find(device);
  *bus = d != nullptr ? d->bus_number : 0;
  *address = d != nullptr ? d->address : 0;
}

}  // namespace

const BusOps MemoryBus::kOps = {
    WalkDevices,
    IdentifyKeys,
    RetainDevice,
    ReleaseDevice,
    sim::SimSendOut,
    sim::SimRecvIn,
    &sim::kSimDescriptorOps,
    Locate,
};

MemoryBus::MemoryBus() {
  current = this;
  // Tests cannot proceed without the bus installed, so failure aborts.
  if (SetActiveBus(&kOps) != 0) std::abort();
}

MemoryBus::~MemoryBus() {
  ResetActiveBus();
  current = nullptr;
}

MemoryDevice& MemoryBus::AddKey(uint32_t serial, uint8_t model, uint16_t bcd, uint32_t noise_seed) {
  MemoryDevice& d = devices.emplace_back();
  d.key = std::make_unique<sim::SimulatedKey>(serial, model, bcd, noise_seed);
  d.link.key = d.key.get();
  d.address = next_address++;
  return d;
}

MemoryDevice& MemoryBus::AddDevice(uint16_t vendor_id, uint16_t product_id) {
  MemoryDevice& d = devices.emplace_back();
  d.vendor_id = vendor_id;
  d.product_id = product_id;
  d.address = next_address++;
  return d;
}

KeyTable::KeyTable() {
  StaticMutexLock lock(&brix_global_sem);
  // Filled under the lock so other holders of brix_global_sem see every slot set at once.
  for (std::size_t i = 0; i < kKeySlots; ++i) p_viviro_table[i] = &slots[i];
}

KeyTable::SlotCopy KeyTable::Slot(std::size_t i) {
  StaticMutexLock lock(&brix_global_sem);
  return SlotCopy{slots[i].device, slots[i].serial, slots[i].model};
}

KeyTable::~KeyTable() {
  StaticMutexLock lock(&brix_global_sem);
  for (KeySlot*& slot : p_viviro_table) slot = nullptr;
}

}  // namespace korvelin::testing
