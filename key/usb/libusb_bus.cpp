// The libusb form of DescriptorOps: the device descriptor's bcdDevice, and
// the identity request of the descriptor refresh after writes.

#include <libusb.h>

#include <memory>

#include "key/usb/bus.h"

namespace korvelin {
namespace {

constexpr uint8_t kGetDescriptorRequestType = 0x80;  // standard, device to host, device
constexpr uint8_t kGetDescriptorRequest = 6;
constexpr uint16_t kIdentityDescriptorValue = 0x0303;  // string descriptor 3
constexpr uint16_t kIdentityLength = 8;
constexpr unsigned kIdentityTimeoutMs = 100000;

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
  uint8_t identity[kIdentityLength] = {};
  // The answer and the transfer's outcome are deliberately not used.
  (void)libusb_control_transfer(handle.get(), kGetDescriptorRequestType, kGetDescriptorRequest,
                                kIdentityDescriptorValue, 0, identity, kIdentityLength,
                                kIdentityTimeoutMs);
  return 0;
}

}  // namespace

const DescriptorOps kLibusbDescriptorOps = {LibusbReadBcdDevice, LibusbRequestIdentity};

}  // namespace korvelin
