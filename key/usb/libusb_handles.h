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

// The devices attached now on `context` (null: the default context), each
// with a reference that the list holds until it goes.
class DeviceList {
 public:
  explicit DeviceList(libusb_context* context) { count_ = libusb_get_device_list(context, &list_); }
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

}  // namespace korvelin::usb
