// The keys attached to this machine as the daemon's probe sees them, for
// kvctl: every device with the keys' vendor and product ID, and what its
// identity request answered. Reads the bus directly through libusb (the
// device nodes must be readable and writable by the caller).
//
// Threading: uses a libusb context of its own for the call; callable from any
// thread.
#pragma once

#include <cstdint>
#include <vector>

namespace korvelin {

struct ListedKey {
  uint8_t bus = 0;
  uint8_t address = 0;
  uint16_t bcd_device = 0;
  bool opened = false;    // libusb_open succeeded
  bool denied = false;    // libusb_open was refused for lack of permission on the device node
  bool answered = false;  // the identity request brought exactly 8 bytes
  // When not answered: the negative libusb code of the open or of the
  // transfer, or else the number of bytes that came back (0..7).
  int failure = 0;
  uint32_t serial = 0;  // valid when answered
  uint8_t model = 0;    // valid when answered
};

// Lists the keys in enumeration order (the probe's order). 0 on success, or
// the negative libusb code when libusb or the device list is unavailable.
int ListAttachedKeys(unsigned identity_timeout_ms, std::vector<ListedKey>* keys);

// The name of a negative libusb code ("LIBUSB_ERROR_PIPE"), static storage.
const char* UsbErrorName(int code);

}  // namespace korvelin
