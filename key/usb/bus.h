// The USB bus under the key path: which devices are keys, and the libusb
// implementation of the link callbacks and of the descriptor access. Every
// libusb call of the daemon is made in key/usb/.
//
// Threading: called only on the worker thread that holds the key mutex.
#pragma once

#include <cstdint>

#include "key/link/link.h"

namespace korvelin {

inline constexpr uint16_t kKeyProductId = 0x0002;
inline constexpr uint16_t kKeyVendorId = KEY_VENDOR_ID;  // build setting

// One vendor OUT / IN control transfer of 8 bytes, opening and closing the
// device around it. 0 when exactly 8 bytes moved, 1 otherwise.
int UsbSendOutputData(libusb_device* device, uint8_t* block);
int UsbRecvInputData(libusb_device* device, uint8_t* block);

// The libusb implementation of DescriptorOps.
extern const DescriptorOps kLibusbDescriptorOps;

}  // namespace korvelin
