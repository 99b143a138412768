#include <libusb.h>

#include <memory>

#include "key/usb/bus.h"

namespace korvelin {
namespace {

struct HandleCloser {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, HandleCloser>;

constexpr uint8_t kVendorOut = 0x40;  // vendor, host to device, recipient device
constexpr uint8_t kVendorIn = 0xC0;   // vendor, device to host, recipient device
constexpr unsigned kTransferTimeoutMs = 1000;

// Each block opens and closes the device on its own, so a key that was
// unplugged between two blocks fails cleanly at the open.
int TransferBlock(libusb_device* device, uint8_t request_type, uint8_t* block) {
  if (device == nullptr) return 1;
  libusb_device_handle* raw = nullptr;
  libusb_open(device, &raw);  // only whether a handle came back matters
  if (raw == nullptr) return 1;
  DeviceHandle handle(raw);
  const int moved = libusb_control_transfer(handle.get(), request_type, 0, 0, 0, block,
                                            static_cast<uint16_t>(kBlockSize), kTransferTimeoutMs);
  return moved == static_cast<int>(kBlockSize) ? 0 : 1;
}

}  // namespace

int UsbSendOutputData(libusb_device* device, uint8_t* block) {
  return TransferBlock(device, kVendorOut, block);
}

int UsbRecvInputData(libusb_device* device, uint8_t* block) {
  return TransferBlock(device, kVendorIn, block);
}

}  // namespace korvelin
