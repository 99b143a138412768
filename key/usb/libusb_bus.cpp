// The libusb form of the bus: listing the devices on the default context,
// the identity request of the probe, device references, and the descriptor
// access of the refresh after writes.
//
// The default libusb context is initialised on every walk, but only the first
// walk keeps its reference; later walks give theirs back, so the context is
// created once and never accumulates. The device list is released with its
// references after the walk, so a device that nobody retained is freed as
// soon as it is gone from the bus.

#include <libusb.h>

#include <atomic>

#include "key/sync/key_mutex.h"
#include "key/sync/thread_annotations.h"
#include "key/usb/bus.h"
#include "key/usb/key_identity.h"
#include "key/usb/libusb_device.h"
#include "key/usb/libusb_handles.h"

namespace korvelin {
namespace {

using usb::DeviceHandle;
using usb::DeviceList;
using usb::LibusbDeviceOf;
using usb::LinkDeviceOf;
using usb::OpenDevice;

// Set once the default context is held for the life of the process. Touched
// only by walks, which run with the key mutex held.
bool default_context_held GUARDED_BY(brix_global_sem) = false;

// Balances the libusb_init of one walk.
class DefaultContextUse {
 public:
  DefaultContextUse() REQUIRES(brix_global_sem) {
    status_ = libusb_init(nullptr);
    if (status_ != 0) return;
    if (default_context_held) {
      extra_ = true;
    } else {
      default_context_held = true;
    }
  }
  ~DefaultContextUse() {
    if (extra_) libusb_exit(nullptr);
  }
  DefaultContextUse(const DefaultContextUse&) = delete;
  DefaultContextUse& operator=(const DefaultContextUse&) = delete;

  // 0 when the default context exists; otherwise why it could not be made.
  // Without it the device list must not be asked for.
  int status() const REQUIRES(brix_global_sem) { return default_context_held ? 0 : status_; }

 private:
  int status_ = 0;
  bool extra_ = false;
};

int LibusbWalkDevices(const BusVisitor& visit) REQUIRES(brix_global_sem) {
  DefaultContextUse context;
  if (context.status() != 0) return context.status();
  DeviceList list(nullptr);
  if (list.count() < 0) return static_cast<int>(list.count());
  for (ssize_t i = 0; i < list.count(); ++i) {
    libusb_device_descriptor descriptor{};
    const int rc = libusb_get_device_descriptor(list[i], &descriptor);
    if (!visit(BusDevice{LinkDeviceOf(list[i]), rc, descriptor.idVendor, descriptor.idProduct}))
      break;
  }
  return 0;
}

static_assert(kIdentityTimedOut == LIBUSB_ERROR_TIMEOUT);

int LibusbOpenAndIdentify(LinkDevice device, uint8_t* identity, int* got) {
  int opened = 0;
  DeviceHandle handle = OpenDevice(LibusbDeviceOf(device), &opened);
  if (opened != 0 || handle == nullptr) return 1;
  *got = RequestKeyIdentity(handle.get(), identity, kProbeIdentityTimeoutMs);
  return 0;
}

LinkDevice LibusbRetainDevice(LinkDevice device) {
  return LinkDeviceOf(libusb_ref_device(LibusbDeviceOf(device)));
}

void LibusbReleaseDevice(LinkDevice device) {
  libusb_unref_device(LibusbDeviceOf(device));
}

int LibusbReadBcdDevice(LinkDevice device, uint16_t* bcd_device) {
  if (device == nullptr) return 1;
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(LibusbDeviceOf(device), &descriptor) != 0) return 1;
  *bcd_device = descriptor.bcdDevice;
  return 0;
}

int LibusbRequestIdentity(LinkDevice device) {
  if (device == nullptr) return 1;
  // Only whether a handle came back counts.
  DeviceHandle handle = OpenDevice(LibusbDeviceOf(device));
  if (handle == nullptr) return 1;
  uint8_t identity[kIdentitySize] = {};
  // The answer and the transfer's outcome are deliberately not used.
  (void)RequestKeyIdentity(handle.get(), identity, kIdentityTimeoutMs);
  return 0;
}

void LibusbLocate(LinkDevice device, uint8_t* bus, uint8_t* address) {
  *bus = libusb_get_bus_number(LibusbDeviceOf(device));
  *address = libusb_get_device_address(LibusbDeviceOf(device));
}

std::atomic<const BusOps*> active_bus{&kLibusbBusOps};

}  // namespace

const DescriptorOps kLibusbDescriptorOps = {LibusbReadBcdDevice, LibusbRequestIdentity};

const BusOps kLibusbBusOps = {
    LibusbWalkDevices, LibusbOpenAndIdentify, LibusbRetainDevice,    LibusbReleaseDevice,
    UsbSendOutputData, UsbRecvInputData,      &kLibusbDescriptorOps, LibusbLocate,
};

const BusOps& ActiveBus() {
  return *active_bus.load();
}

int SetActiveBus(const BusOps* ops) {
  // A missing table or function would only show as a crash inside a request.
  if (ops == nullptr || ops->WalkDevices == nullptr || ops->OpenAndIdentify == nullptr ||
      ops->RetainDevice == nullptr || ops->ReleaseDevice == nullptr || ops->SendOut == nullptr ||
      ops->RecvIn == nullptr || ops->Descriptor == nullptr ||
      ops->Descriptor->ReadBcdDevice == nullptr || ops->Descriptor->RequestIdentity == nullptr) {
    return -1;
  }
  active_bus.store(ops);
  return 0;
}

void ResetActiveBus() {
  active_bus.store(&kLibusbBusOps);
}

}  // namespace korvelin
