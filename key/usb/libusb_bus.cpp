// The libusb form of the bus: listing the devices on the default context,
// the identity requests of the probe, device references, and the descriptor
// access of the refresh after writes.
//
// The default libusb context is initialised on every walk, but only the first
// walk keeps its reference; later walks give theirs back, so the context is
// created once and never accumulates. The device list is released with its
// references after the walk, so a device that nobody retained is freed as
// soon as it is gone from the bus.

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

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

struct TransferFree {
  void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};

// The identity requests of one probe, waited for together.
struct IdentityWait {
  int pending = 0;   // submitted and not yet completed
  int all_done = 0;  // set once pending is 0: ends libusb's event handling
};

// One identity request: the open handle, the transfer with its setup packet
// and answer (declared after the handle, so freed before it is closed), and
// how it went.
struct IdentityTransfer {
  DeviceHandle handle;
  std::unique_ptr<libusb_transfer, TransferFree> transfer;
  uint8_t buffer[LIBUSB_CONTROL_SETUP_SIZE + kIdentitySize] = {};
  IdentityWait* wait = nullptr;
  bool submitted = false;
  bool in_flight = false;
  bool cancelled = false;  // given up on after the wait's own deadline
};

void LIBUSB_CALL IdentityCompleted(libusb_transfer* transfer) {
  auto* request = static_cast<IdentityTransfer*>(transfer->user_data);
  request->in_flight = false;
  if (--request->wait->pending == 0) request->wait->all_done = 1;
}

// What the synchronous control transfer would have returned: the number of
// bytes read, or a negative libusb code.
int IdentityOutcome(const IdentityTransfer& request, uint8_t* identity) {
  libusb_transfer* transfer = request.transfer.get();
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED: {
      const int length = std::clamp<int>(transfer->actual_length, 0, kIdentitySize);
      std::copy_n(libusb_control_transfer_get_data(transfer), length, identity);
      return transfer->actual_length;
    }
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED:
      return request.cancelled ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_IO;
    case LIBUSB_TRANSFER_ERROR:
      break;
  }
  return LIBUSB_ERROR_IO;
}

// libusb times every request out itself; should its events stop coming, the
// probe gives up on what is left this much later and cancels it.
constexpr auto kIdentityWaitSlack = std::chrono::milliseconds(1000);
// How long one round of event handling may wait before the deadline is
// looked at again.
constexpr timeval kEventRound = {0, 100000};

// Each key's identity request goes out on a handle of its own as soon as
// the key is open, so that the keys answer side by side: the probe then
// waits for one answer's time, not for the sum of them (opening, submitting
// and collecting still cost each key its own share), and a silent key's
// second holds up no other key's answer.
int LibusbIdentifyKeys(IdentityQuery* queries, std::size_t count) REQUIRES(brix_global_sem) {
  const std::unique_ptr<IdentityTransfer[]> requests(new IdentityTransfer[count]);
  IdentityWait wait;
  int result = 0;
  std::size_t opened = 0;
  for (; opened < count; ++opened) {
    IdentityQuery& query = queries[opened];
    IdentityTransfer& request = requests[opened];
    int rc = 0;
    request.handle = OpenDevice(LibusbDeviceOf(query.device), &rc);
    if (rc != 0 || request.handle == nullptr) {
      query.opened = 1;
      result = 1;
      break;
    }
    query.opened = 0;
    request.transfer.reset(libusb_alloc_transfer(0));
    if (request.transfer == nullptr) {
      query.got = LIBUSB_ERROR_NO_MEM;
      continue;
    }
    libusb_fill_control_setup(request.buffer, kIdentityRequestType, kIdentityRequest,
                              kIdentityValue, 0, kIdentitySize);
    libusb_fill_control_transfer(request.transfer.get(), request.handle.get(), request.buffer,
                                 IdentityCompleted, &request, kProbeIdentityTimeoutMs);
    request.wait = &wait;
    const int submitted = libusb_submit_transfer(request.transfer.get());
    if (submitted != 0) {
      query.got = submitted;
      continue;
    }
    request.submitted = true;
    request.in_flight = true;
    ++wait.pending;
  }

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kProbeIdentityTimeoutMs) + kIdentityWaitSlack;
  bool cancelling = false;
  while (wait.pending > 0) {
    if (!cancelling && std::chrono::steady_clock::now() > deadline) {
      cancelling = true;
      for (std::size_t i = 0; i < opened; ++i) {
        if (!requests[i].in_flight) continue;
        requests[i].cancelled = true;
        libusb_cancel_transfer(requests[i].transfer.get());
      }
    }
    timeval round = kEventRound;
    libusb_handle_events_timeout_completed(nullptr, &round, &wait.all_done);
  }

  for (std::size_t i = 0; i < opened; ++i) {
    if (requests[i].submitted) queries[i].got = IdentityOutcome(requests[i], queries[i].identity);
  }
  return result;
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
    LibusbWalkDevices, LibusbIdentifyKeys, LibusbRetainDevice,    LibusbReleaseDevice,
    UsbSendOutputData, UsbRecvInputData,   &kLibusbDescriptorOps, LibusbLocate,
};

const BusOps& ActiveBus() {
  return *active_bus.load();
}

int SetActiveBus(const BusOps* ops) {
  // A missing table or function would only show as a crash inside a request.
  if (ops == nullptr || ops->WalkDevices == nullptr || ops->IdentifyKeys == nullptr ||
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
