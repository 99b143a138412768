/*
 * Lists the keys for a caller outside the daemon. A libusb context of its own is made and exited
 * around each call. Devices whose descriptor cannot be read are skipped. Every device with the
 * keys' vendor and product ID is then opened and asked for its identity, and it yields one
 * ListedKey that records how far that got.
 */
#include "key/usb/key_listing.h"

#include <libusb.h>

#include <memory>

#include "key/usb/bus.h"
#include "key/usb/key_identity.h"
#include "key/usb/libusb_device.h"
#include "key/usb/libusb_handles.h"

namespace korvelin {
namespace {

struct ContextExit {
  void operator()(libusb_context* context) const { libusb_exit(context); }
};

ListedKey Examine(libusb_device* device, const libusb_device_descriptor& descriptor,
                  unsigned timeout_ms) {
  ListedKey key;
  key.bus = libusb_get_bus_number(device);
  key.address = libusb_get_device_address(device);
  key.bcd_device = descriptor.bcdDevice;
  const usb::DeviceHandle handle = usb::OpenDevice(device, &key.failure);
  // An open that reports no code but returns no handle still fails here, with failure left at 0
  // and denied false.
  if (key.failure != 0 || handle == nullptr) {
    key.denied = key.failure == LIBUSB_ERROR_ACCESS;
    return key;
  }
  key.opened = true;
  uint8_t identity[kIdentitySize] = {};
  const int got = RequestKeyIdentity(handle.get(), identity, timeout_ms);
  // Anything but exactly 8 bytes is no identity: failure keeps the short count (0..7) or the
  // negative transfer code.
  if (got != kIdentitySize) {
    key.failure = got;
    return key;
  }
  key.answered = true;
  DecodeKeyIdentity(identity, &key.serial, &key.model);
  return key;
}

}  // namespace

int ListAttachedKeys(unsigned identity_timeout_ms, std::vector<ListedKey>* keys) {
  keys->clear();
  libusb_context* raw_context = nullptr;
  if (const int rc = libusb_init(&raw_context); rc != 0) return rc;
  std::unique_ptr<libusb_context, ContextExit> context(raw_context);
  const usb::DeviceList list(context.get());
  // A negative count is libusb's error for the device list; keys then stays empty.
  if (list.count() < 0) return static_cast<int>(list.count());
  for (ssize_t i = 0; i < list.count(); ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (!IsKeyDevice(
            BusDevice{usb::LinkDeviceOf(list[i]), 0, descriptor.idVendor, descriptor.idProduct}))
      continue;
    keys->push_back(Examine(list[i], descriptor, identity_timeout_ms));
  }
  return 0;
}

const char* UsbErrorName(int code) {
  return libusb_error_name(code);
}

}  // namespace korvelin
