// The libusb form of DescriptorOps: the device descriptor's bcdDevice, and
// the identity request of the descriptor refresh after writes.

#include <libusb.h>

#include <memory>

#include "key/usb/bus.h"
#include "key/usb/key_identity.h"

namespace korvelin {
namespace {

struct HandleCloser {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, HandleCloser>;

int LibusbReadBcdDevice(libusb_device* device, uint16_t* bcd_device) {
  if (device == nullptr) return 1;
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != 0) return 1;
  *bcd_device = descriptor.bcdDevice;
  return 0;
}

int LibusbRequestIdentity(libusb_device* device) {
  if (device == nullptr) return 1;
  libusb_device_handle* raw = nullptr;
  libusb_open(device, &raw);
  // Only whether a handle came back counts.
  if (raw == nullptr) return 1;
  DeviceHandle handle(raw);
  uint8_t identity[kIdentitySize] = {};
  // The answer and the transfer's outcome are deliberately not used.
  (void)RequestKeyIdentity(handle.get(), identity, kIdentityTimeoutMs);
  return 0;
}

}  // namespace

const DescriptorOps kLibusbDescriptorOps = {LibusbReadBcdDevice, LibusbRequestIdentity};

}  // namespace korvelin
