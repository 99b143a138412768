// Owners of libusb resources, shared by the libusb code of key/usb/. Only
// the sources of this folder include it.
#pragma once

#include <libusb.h>

#include <memory>

namespace korvelin::usb {

struct HandleCloser {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, HandleCloser>;

// Opens `device`; null when libusb gives no handle back, whatever it
// returned (`*result`, when asked for, holds its return code).
inline DeviceHandle OpenDevice(libusb_device* device, int* result = nullptr) {
  libusb_device_handle* raw = nullptr;
  const int rc = libusb_open(device, &raw);
  if (result != nullptr) *result = rc;
  return DeviceHandle(raw);
}

}  // namespace korvelin::usb
