/*
 * Derives a key's serial number from its 8 identity bytes.
 */
#include "sim/keysim/key_backend.h"

#include "key/usb/key_identity.h"
#include "key/viviro.h"

namespace korvelin::keysim {

uint32_t SerialOfIdentity(const std::array<uint8_t, 8>& identity) {
  uint32_t serial = 0;
  uint8_t model = 0;
  DecodeKeyIdentity(identity.data(), &serial, &model);
  return serial;
}

}  // namespace korvelin::keysim
