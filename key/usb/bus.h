// The USB bus under the key path: which devices are keys, and the bus seam,
// a small table of functions (BusOps) through which the probe and the
// dispatch reach the attached keys. The daemon runs on the libusb table
// (kLibusbBusOps); tests put an in-memory table in its place (testing/).
// Every libusb call of the daemon is made in key/usb/.
//
// Threading: the active table is read by the probe and the dispatch, which
// run only with the key mutex held. SetActiveBus must not be called while a
// probe or a dispatch runs (tests call it before and after their requests);
// the pointer is atomic, so a replacement made before the workers start is
// seen by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "key/link/link.h"
#include "key/usb/key_identity.h"
#include "korvelin_config.h"

namespace korvelin {

inline constexpr uint16_t kKeyProductId = 0x0002;
inline constexpr uint16_t kKeyVendorId = KEY_VENDOR_ID;  // build setting

// One device on the bus as it is listed, with its device descriptor's IDs.
struct BusDevice {
  LinkDevice device;      // valid during the walk, or while retained (link.h)
  int descriptor_result;  // 0, or the negative code of reading the descriptor
  uint16_t vendor_id;
  uint16_t product_id;
};

inline bool IsKeyDevice(const BusDevice& device) {
  return device.vendor_id == kKeyVendorId && device.product_id == kKeyProductId;
}

// The `*got` of an identity request that the device left unanswered until
// its timeout (libusb's code for a timeout).
inline constexpr int kIdentityTimedOut = -7;

// Called for each listed device in enumeration order; false ends the walk.
using BusVisitor = std::function<bool(const BusDevice&)>;

// The identity request of one key device, for BusOps::IdentifyKeys.
struct IdentityQuery {
  LinkDevice device;  // listed and retained by the caller
  // Filled in by IdentifyKeys: opened is 0 when the device was opened and
  // asked, non-zero when it could not be opened; got is the number of
  // identity bytes read (up to 8) or a negative transfer code,
  // kIdentityTimedOut when the device did not answer in time.
  int opened = 0;
  int got = 0;
  uint8_t identity[kIdentitySize] = {};
};

struct BusOps {
  // Lists the attached devices and visits them in enumeration order. 0 after
  // the walk, or the negative code of why the bus cannot be listed (nothing
  // visited then).
  int (*WalkDevices)(const BusVisitor& visit);
  // Asks `count` devices for their identity (string descriptor 3) at once:
  // opens them in order until one cannot be opened, sends every opened one
  // its identity request without waiting for the others, waits until each
  // has answered or timed out (kProbeIdentityTimeoutMs), and closes them
  // again. A device that does not answer holds up no other device's answer.
  // 0 when every device was opened; non-zero when one could not be: its
  // query says so, and the queries after it are left as they were, their
  // devices neither opened nor asked.
  int (*IdentifyKeys)(IdentityQuery* queries, std::size_t count);
  // Keeps a listed device beyond the walk, and gives such a device back.
  LinkDevice (*RetainDevice)(LinkDevice device);
  void (*ReleaseDevice)(LinkDevice device);
  // One vendor OUT / IN control transfer of 8 bytes, 0 when all 8 moved.
  LinkBlockFn SendOut;
  LinkBlockFn RecvIn;
  // The descriptor refresh after writes.
  const DescriptorOps* Descriptor;
  // Where a listed or retained device sits: bus number and device address,
  // for the daemon's status. Null when the bus has no such numbers.
  void (*Locate)(LinkDevice device, uint8_t* bus, uint8_t* address);
};

// One vendor OUT / IN control transfer of 8 bytes, opening and closing the
// device around it. 0 when exactly 8 bytes moved, 1 otherwise.
int UsbSendOutputData(LinkDevice device, uint8_t* block);
int UsbRecvInputData(LinkDevice device, uint8_t* block);

// The libusb implementation of DescriptorOps and of the whole bus.
extern const DescriptorOps kLibusbDescriptorOps;
extern const BusOps kLibusbBusOps;

// The table the probe and the dispatch use: kLibusbBusOps unless replaced.
const BusOps& ActiveBus();
// Replaces the active table; 0, or -1 (and the active table kept) for a null
// table or a table with a null function. The table must outlive its use.
int SetActiveBus(const BusOps* ops);
// Puts kLibusbBusOps back.
void ResetActiveBus();

}  // namespace korvelin
