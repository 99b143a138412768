#include "key/link/link.h"

namespace korvelin {

// Paired layout: Items[2i] is the value, Items[2i + 1] the tag.
// Shared layout: Items[0] is the shared tag, Items[1 + i] the values.

void SetPairedItem(SendBuffer* buffer, std::size_t i, uint8_t value, uint8_t tag) {
  buffer->Items[2 * i] = value;
  buffer->Items[2 * i + 1] = tag;
}

void SetSharedTag(SendBuffer* buffer, uint8_t tag) {
  buffer->Items[0] = tag;
}

void SetSharedValue(SendBuffer* buffer, std::size_t i, uint8_t value) {
  buffer->Items[1 + i] = value;
}

uint8_t ItemValue(const SendBuffer& buffer, std::size_t i) {
  return buffer.Mode == 0 ? buffer.Items[2 * i] : buffer.Items[1 + i];
}

uint8_t ItemTag(const SendBuffer& buffer, std::size_t i) {
  return buffer.Mode == 0 ? buffer.Items[2 * i + 1] : buffer.Items[0];
}

}  // namespace korvelin
