/*
 * Sends the key's identity request as one blocking control transfer, and splits the first three
 * bytes it brings into serial number and model.
 */
#include "key/usb/key_identity.h"

#include <libusb.h>

#include "key/link/link.h"

namespace korvelin {

int RequestKeyIdentity(libusb_device_handle* handle, uint8_t* identity, unsigned timeout_ms) {
  return libusb_control_transfer(handle, kIdentityRequestType, kIdentityRequest, kIdentityValue, 0,
                                 identity, kIdentitySize, timeout_ms);
}

// Bytes 0 and 1 and the low nibble of byte 2 make a 20-bit number added to kSerialBase; the high
// nibble is the model. Example: 34 12 5A gives kSerialBase + 0xA1234, model 5.
void DecodeKeyIdentity(const uint8_t* identity, uint32_t* serial, uint8_t* model) {
  *serial = kSerialBase +
            (identity[0] | (identity[1] << 8) | (static_cast<uint32_t>(identity[2] & 0x0F) << 16));
  *model = static_cast<uint8_t>(identity[2] >> 4);
}

}  // namespace korvelin
