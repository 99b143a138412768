// Key discovery: rebuilds the key table from the devices attached now, on the
// active bus (ActiveBus(), key/usb/bus.h).
//
// Reference counting: every key device the walk lists is retained
// (BusOps::RetainDevice) until its identity is known; a recorded slot keeps
// that reference and the next probe gives it back when it resets the slot,
// the others are given back at the end of the probe.

#include <algorithm>
#include <string>
#include <vector>

#include "key/diagnostic.h"
#include "key/request/request.h"
#include "key/request/silent_keys.h"
#include "key/usb/bus.h"
#include "key/usb/key_identity.h"

namespace korvelin {

KeySlot* p_viviro_table[kKeySlots] = {};

namespace {

void ResetTable(const BusOps& bus) REQUIRES(brix_global_sem) {
  for (std::size_t i = 0; i < kKeySlots; ++i) {
    KeySlot* slot = p_viviro_table[i];
    if (slot == nullptr) {
      KeyDiagnostic("null device " + std::to_string(i));
      continue;
    }
    if (slot->device != nullptr) bus.ReleaseDevice(slot->device);
    *slot = KeySlot{};
  }
}

void PrintNoUsbSupport() {
  KeyDiagnostic("---> PLEASE CONFIGURE YOUR KERNEL TO HAVE PRELIMINARY USB FS SUPPORT");
  KeyDiagnostic("---> i.e.:   CONFIG_USB_DEVICEFS=y");
  KeyDiagnostic("---> Then mount this FS using: mount -t usbdevfs none /proc/bus/usb");
  KeyDiagnostic("---> Note: this has nothing to do with DevFS (see kernel help for this option)");
  KeyDiagnostic("---> libusb can not do anything without this!");
}

// Index of the next allocated slot at or after `from`, or kKeySlots.
std::size_t NextAllocatedSlot(std::size_t from) REQUIRES(brix_global_sem) {
  while (from < kKeySlots && p_viviro_table[from] == nullptr) ++from;
  return from;
}

// Allocated slots at or after `from`.
std::size_t AllocatedSlotsFrom(std::size_t from) REQUIRES(brix_global_sem) {
  std::size_t count = 0;
  for (; from < kKeySlots; ++from) count += p_viviro_table[from] != nullptr ? 1 : 0;
  return count;
}

// One listed device as the walk found it.
struct ListedDevice {
  enum class Kind { kOther, kPassedOver, kKey, kNoDescriptor };
  Kind kind = Kind::kOther;
  int descriptor_result = 0;
  std::size_t key = 0;  // kKey: its identity query
  uint8_t bus_number = 0;
  uint8_t address = 0;
};

}  // namespace

// The walk only lists the devices; the keys' identity requests then go out
// together (BusOps::IdentifyKeys), and the slots are filled afterwards in
// list order by the rules of a walk that asks one key after the other, so
// that the table, the diagnostics and every key's traffic stay what that
// walk gives. Such a walk asks a key only while a slot is free, so the keys
// are asked in batches of as many keys as there are free slots: in the
// first batch every key is one that walk would ask, and when some did not
// answer the next batch takes the following keys for the slots still free.
int probe_viviro(bool* open_failed) {
  const BusOps& bus = ActiveBus();
  ResetTable(bus);
  if (open_failed != nullptr) *open_failed = false;

  // Without a bus number and address a silent key cannot be told from the
  // next device there, so it is asked every time.
  const bool located = bus.Locate != nullptr;
  std::vector<ListedDevice> listed;
  std::vector<IdentityQuery> keys;
  BeginSilentKeyWalk();
  const int list_result = bus.WalkDevices([&](const BusDevice& device) REQUIRES(brix_global_sem) {
    ListedDevice entry;
    if (device.descriptor_result < 0) {
      entry.kind = ListedDevice::Kind::kNoDescriptor;
      entry.descriptor_result = device.descriptor_result;
      listed.push_back(entry);
      return false;
    }
    if (!IsKeyDevice(device)) {
      listed.push_back(entry);
      return true;
    }
    if (located) bus.Locate(device.device, &entry.bus_number, &entry.address);
    if (located && PassOverSilentKey(entry.bus_number, entry.address)) {
      entry.kind = ListedDevice::Kind::kPassedOver;
    } else {
      entry.kind = ListedDevice::Kind::kKey;
      entry.key = keys.size();
      keys.push_back(IdentityQuery{bus.RetainDevice(device.device)});
    }
    listed.push_back(entry);
    return true;
  });

  int recorded = 0;
  int stopped = 0;  // why the walk ended early, when it did
  bool ended = false;
  bool complete = true;   // every listed device was visited
  std::size_t asked = 0;  // keys[0, asked) have been through IdentifyKeys
  std::size_t next_slot = NextAllocatedSlot(0);
  for (const ListedDevice& entry : listed) {
    if (next_slot >= kKeySlots) {
      complete = false;
      break;
    }
    if (entry.kind == ListedDevice::Kind::kNoDescriptor) {
      KeyDiagnostic("\nCouldn't retrieve descriptors");
      stopped = entry.descriptor_result;
      ended = true;
      break;
    }
    if (entry.kind != ListedDevice::Kind::kKey) continue;
    if (entry.key >= asked) {
      const std::size_t batch = std::min(AllocatedSlotsFrom(next_slot), keys.size() - entry.key);
      bus.IdentifyKeys(&keys[entry.key], batch);
      asked = entry.key + batch;
    }
    IdentityQuery& query = keys[entry.key];
    if (query.opened != 0) {
      KeyDiagnostic("Null device");
      if (open_failed != nullptr) *open_failed = true;
      ended = true;  // the walk ends with 0, whatever was recorded
      break;
    }
    if (located)
      NoteIdentityOutcome(entry.bus_number, entry.address, query.got == kIdentityTimedOut);
    if (query.got != kIdentitySize) continue;

    KeySlot* slot = p_viviro_table[next_slot];
    slot->device = query.device;  // the slot keeps the walk's reference
    query.device = LinkDevice{};
    DecodeKeyIdentity(query.identity, &slot->serial, &slot->model);
    ++recorded;
    next_slot = NextAllocatedSlot(next_slot + 1);
  }
  for (const IdentityQuery& query : keys) {
    if (query.device != nullptr) bus.ReleaseDevice(query.device);
  }
  EndSilentKeyWalk(list_result == 0 && !ended && complete);
  if (list_result != 0) {
    PrintNoUsbSupport();
    return list_result;
  }
  return ended ? stopped : recorded;
}

}  // namespace korvelin
