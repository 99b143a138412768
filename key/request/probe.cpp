// Key discovery: rebuilds the key table from the devices attached now, on the
// active bus (ActiveBus(), key/usb/bus.h).
//
// Reference counting: every recorded slot holds one device reference of its
// own (BusOps::RetainDevice); the next probe gives it back when it resets the
// slot. A device that is not recorded is the bus's to free after the walk.

#include <string>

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

}  // namespace

int probe_viviro(bool* open_failed) {
  const BusOps& bus = ActiveBus();
  ResetTable(bus);
  if (open_failed != nullptr) *open_failed = false;

  int recorded = 0;
  int stopped = 0;  // why the walk ended early, when it did
  bool ended = false;
  bool complete = true;  // every listed device was visited
  std::size_t next_slot = NextAllocatedSlot(0);
  BeginSilentKeyWalk();
  const int listed = bus.WalkDevices([&](const BusDevice& device) REQUIRES(brix_global_sem) {
    if (next_slot >= kKeySlots) {
      complete = false;
      return false;
    }
    if (device.descriptor_result < 0) {
      KeyDiagnostic("\nCouldn't retrieve descriptors");
      stopped = device.descriptor_result;
      ended = true;
      return false;
    }
    if (!IsKeyDevice(device)) return true;

    // Without a bus number and address a silent key cannot be told from
    // the next device there, so it is asked every time.
    uint8_t bus_number = 0;
    uint8_t address = 0;
    const bool located = bus.Locate != nullptr;
    if (located) bus.Locate(device.device, &bus_number, &address);
    if (located && PassOverSilentKey(bus_number, address)) return true;

    uint8_t identity[kIdentitySize] = {};
    int got = 0;
    if (bus.OpenAndIdentify(device.device, identity, &got) != 0) {
      KeyDiagnostic("Null device");
      if (open_failed != nullptr) *open_failed = true;
      ended = true;  // the walk ends with 0, whatever was recorded
      return false;
    }
    if (located) NoteIdentityOutcome(bus_number, address, got == kIdentityTimedOut);
    if (got != kIdentitySize) return true;

    KeySlot* slot = p_viviro_table[next_slot];
    slot->device = bus.RetainDevice(device.device);
    DecodeKeyIdentity(identity, &slot->serial, &slot->model);
    ++recorded;
    next_slot = NextAllocatedSlot(next_slot + 1);
    return true;
  });
  EndSilentKeyWalk(listed == 0 && !ended && complete);
  if (listed != 0) {
    PrintNoUsbSupport();
    return listed;
  }
  return ended ? stopped : recorded;
}

}  // namespace korvelin
