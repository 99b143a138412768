// The identity request of a key: string descriptor 3, whose first three bytes
// carry the key's serial number and model. The daemon's probe and kvctl's
// listing of the keys send the same request and read it the same way.
//
// Threading: no state; callable from any thread on a handle that thread owns.
#pragma once

#include <cstdint>

struct libusb_device_handle;

namespace korvelin {

inline constexpr uint8_t kIdentityRequestType = 0x80;  // device to host, standard, device
inline constexpr uint8_t kIdentityRequest = 6;         // GET_DESCRIPTOR
inline constexpr uint16_t kIdentityValue = 0x0303;     // string descriptor, index 3
inline constexpr uint16_t kIdentitySize = 8;
// The refresh after writes waits as long as a key may take to come back.
inline constexpr unsigned kIdentityTimeoutMs = 100000;
// The probe waits far less: it runs for every request with the key mutex
// held, and a key answers within a millisecond, so a second is only spent
// on a key that is not going to answer.
inline constexpr unsigned kProbeIdentityTimeoutMs = 1000;

// Sends the identity request on an open handle and reads up to 8 bytes into
// `identity`. The number of bytes read, or a negative libusb error code; only
// exactly kIdentitySize bytes make an identity.
int RequestKeyIdentity(libusb_device_handle* handle, uint8_t* identity, unsigned timeout_ms);

// Serial number and model from the first three identity bytes.
void DecodeKeyIdentity(const uint8_t* identity, uint32_t* serial, uint8_t* model);

}  // namespace korvelin
