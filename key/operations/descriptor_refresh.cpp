// Descriptor refresh after writes.
//
// A key whose bcdDevice is 0x0400 is asked for its identity descriptor once
// more after a write; the answer is not used. This step goes around the masked
// link and touches none of the exchange state of the KeyContext. The
// dispatch gives the bus's DescriptorOps (the libusb form is in
// key/usb/libusb_bus.cpp); a context without them cannot refresh.

#include "key/operations/kernel_entry.h"

namespace korvelin {
namespace {

constexpr uint16_t kRefreshingBcdDevice = 0x0400;

}  // namespace

int RefreshDescriptor(KeyContext* ctx) {
  const DescriptorOps* ops = ctx->Descriptor;
  if (ops == nullptr || ops->ReadBcdDevice == nullptr || ops->RequestIdentity == nullptr) {
    return kResultRefreshOpen;
  }
  uint16_t bcd_device = 0;
  // A descriptor that cannot be read gives no reason to refresh.
  if (ops->ReadBcdDevice(ctx->Device, &bcd_device) != 0) return 0;
  if (bcd_device != kRefreshingBcdDevice) return 0;
  return ops->RequestIdentity(ctx->Device) == 0 ? 0 : kResultRefreshOpen;
}

}  // namespace korvelin
