#include "sim/keysim/key_backend.h"

#include "key/viviro.h"

namespace korvelin::keysim {

uint32_t SerialOfIdentity(const std::array<uint8_t, 8>& identity) {
  return kSerialBase + (identity[0] | identity[1] << 8 | (identity[2] & 0x0F) << 16);
}

}  // namespace korvelin::keysim
