// Key discovery: rebuilds the key table from the USB devices attached now.
//
// Reference counting: every recorded slot holds one device reference of its
// own (libusb_ref_device); the next probe drops it when it resets the slot.
// The device list is released with its references, so a device that is not
// recorded is freed as soon as it is gone from the bus. The default libusb
// context is initialised on every probe, but only the first probe keeps its
// reference; later probes give theirs back, so the context is created once
// and never accumulates.

#include <libusb.h>

#include <cstdio>
#include <cstring>

#include "key/usb/key_identity.h"
#include "key/viviro.h"

namespace korvelin {

KeySlot* p_viviro_table[kKeySlots] = {};

namespace {

// Set once the default context is held for the life of the process.
bool default_context_held = false;

// Balances the libusb_init of one probe.
class DefaultContextUse {
 public:
  DefaultContextUse() {
    status_ = libusb_init(nullptr);
    if (status_ != 0) return;
    if (default_context_held) {
      extra_ = true;
    } else {
      default_context_held = true;
    }
  }
  ~DefaultContextUse() {
    if (extra_) libusb_exit(nullptr);
  }
  DefaultContextUse(const DefaultContextUse&) = delete;
  DefaultContextUse& operator=(const DefaultContextUse&) = delete;

  // 0 when the default context exists; otherwise why it could not be made.
  // Without it the device list must not be asked for.
  int status() const { return default_context_held ? 0 : status_; }

 private:
  int status_ = 0;
  bool extra_ = false;
};

class DeviceList {
 public:
  DeviceList() { count_ = libusb_get_device_list(nullptr, &list_); }
  ~DeviceList() {
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  // Number of devices, or a negative libusb error code.
  ssize_t count() const { return count_; }
  libusb_device* operator[](ssize_t i) const { return list_[i]; }

 private:
  libusb_device** list_ = nullptr;
  ssize_t count_ = 0;
};

void ResetTable() {
  for (std::size_t i = 0; i < kKeySlots; ++i) {
    KeySlot* slot = p_viviro_table[i];
    if (slot == nullptr) {
      std::printf("null device %d\n", static_cast<int>(i));
      continue;
    }
    if (slot->device != nullptr) libusb_unref_device(slot->device);
    *slot = KeySlot{};
  }
}

void PrintNoUsbSupport() {
  std::printf("---> PLEASE CONFIGURE YOUR KERNEL TO HAVE PRELIMINARY USB FS SUPPORT");
  std::printf("---> i.e.:   CONFIG_USB_DEVICEFS=y");
  std::printf("---> Then mount this FS using: mount -t usbdevfs none /proc/bus/usb");
  std::printf("---> Note: this has nothing to do with DevFS (see kernel help for this option)");
  std::printf("---> libusb can not do anything without this!");
}

bool IsKey(const libusb_device_descriptor& descriptor) {
  return descriptor.idVendor == kKeyVendorId && descriptor.idProduct == kKeyProductId;
}

// Index of the next allocated slot at or after `from`, or kKeySlots.
std::size_t NextAllocatedSlot(std::size_t from) {
  while (from < kKeySlots && p_viviro_table[from] == nullptr) ++from;
  return from;
}

}  // namespace

int probe_viviro() {
  ResetTable();
  DefaultContextUse context;
  if (context.status() != 0) {
    PrintNoUsbSupport();
    return context.status();
  }
  DeviceList list;
  if (list.count() < 0) {
    PrintNoUsbSupport();
    return static_cast<int>(list.count());
  }

  int recorded = 0;
  std::size_t next_slot = NextAllocatedSlot(0);
  for (ssize_t i = 0; i < list.count() && next_slot < kKeySlots; ++i) {
    libusb_device* device = list[i];
    libusb_device_descriptor descriptor{};
    const int rc = libusb_get_device_descriptor(device, &descriptor);
    if (rc < 0) {
      std::puts("\nCouldn't retrieve descriptors");
      return rc;
    }
    if (!IsKey(descriptor)) continue;

    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0 || handle == nullptr) {
      std::puts("Null device");
      return 0;
    }
    uint8_t identity[kIdentitySize] = {};
    const int got = RequestKeyIdentity(handle, identity, kIdentityTimeoutMs);
    libusb_close(handle);
    if (got != kIdentitySize) continue;

    KeySlot* slot = p_viviro_table[next_slot];
    slot->device = libusb_ref_device(device);
    DecodeKeyIdentity(identity, &slot->serial, &slot->model);
    ++recorded;
    next_slot = NextAllocatedSlot(next_slot + 1);
  }
  return recorded;
}

}  // namespace korvelin
