// The one place where the libusb bus turns a libusb device into the
// LinkDevice that the link layer, the operations and the key table carry, and
// back. The handle is the libusb device itself; whoever holds the LinkDevice
// holds no reference of its own (BusOps::RetainDevice takes one).
//
// Only the libusb sources of key/usb/ and programs that run the link over
// libusb themselves include it. No state; callable from any thread.
#pragma once

#include <libusb.h>

#include "key/link/link.h"

namespace korvelin::usb {

inline LinkDevice LinkDeviceOf(libusb_device* device) {
  return LinkDevice{device};
}

inline libusb_device* LibusbDeviceOf(LinkDevice device) {
  return static_cast<libusb_device*>(device.handle);
}

}  // namespace korvelin::usb
