#include <libusb.h>

#include "key/usb/bus.h"
#include "key/usb/libusb_device.h"
#include "key/usb/libusb_handles.h"

namespace korvelin {
namespace {

constexpr uint8_t kVendorOut = 0x40;  // vendor, host to device, recipient device
constexpr uint8_t kVendorIn = 0xC0;   // vendor, device to host, recipient device
constexpr unsigned kTransferTimeoutMs = 1000;

// Each block opens and closes the device on its own, so a key that was
// unplugged between two blocks fails cleanly at the open.
int TransferBlock(libusb_device* device, uint8_t request_type, uint8_t* block) {
  if (device == nullptr) return 1;
  // Only whether a handle came back matters.
  const usb::DeviceHandle handle = usb::OpenDevice(device);
  if (handle == nullptr) return 1;
  const int moved = libusb_control_transfer(handle.get(), request_type, 0, 0, 0, block,
                                            static_cast<uint16_t>(kBlockSize), kTransferTimeoutMs);
  return moved == static_cast<int>(kBlockSize) ? 0 : 1;
}

}  // namespace

int UsbSendOutputData(LinkDevice device, uint8_t* block) {
  return TransferBlock(usb::LibusbDeviceOf(device), kVendorOut, block);
}

int UsbRecvInputData(LinkDevice device, uint8_t* block) {
  return TransferBlock(usb::LibusbDeviceOf(device), kVendorIn, block);
}

}  // namespace korvelin
