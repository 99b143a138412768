// The emulated USB bus: a umockdev testbed with one emulated device per key,
// whose usbdevfs ioctls (URB submit, reap and discard) are answered here from
// the key's backend. Processes that run with this process's UMOCKDEV_DIR and
// the umockdev preload see the keys through the real libusb.
//
// The keys' transfers can be traced and faults can be injected per key. A
// key can take a while for each transfer, as a key on a real bus does: its
// transfers then complete that long after they were submitted, each key on
// its own, so that transfers to different keys overlap.
//
// Threading: the testbed answers ioctls on its own worker thread, and a
// timer thread of the bus starts the transfers whose time has come; all
// public methods are for keysim's main thread. One mutex guards the keys,
// the URBs in flight and the trace. The bus must outlive every process that
// has a key open: destroying it tears the testbed down (its directory
// included).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/keysim/key_backend.h"
#include "sim/keysim/usb_device.h"

namespace korvelin::keysim {

enum class FaultKind {
  kFail,           // the transfer fails at once (the key refuses it)
  kStall,          // the key never answers: the host's timeout expires
  kShortIdentity,  // the identity answer carries 7 bytes instead of 8
};

// Which of the key's transfers a fail or stall fault applies to.
enum class TransferFilter { kAny, kOut, kIn, kIdentity };

struct AttachedKey {
  int id = 0;
  uint32_t serial = 0;  // 0 while an external key's identity is unknown
  uint16_t bcd_device = 0;
  bool external = false;
  std::string node;  // /dev/bus/usb/BBB/DDD
};

class EmulatedBus {
 public:
  // Creates the testbed and sets UMOCKDEV_DIR in this process's environment.
  // This process must run under the umockdev preload, or hot-plug events are
  // not sent. Null with a reason in `error` on failure.
  static std::unique_ptr<EmulatedBus> Create(std::string* error);
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  const std::string& root_dir() const { return root_dir_; }

  // One line per control transfer goes to `trace` (not owned; null for none).
  void set_trace(FILE* trace);

  // Gives the bus to one group, as the udev rule gives real keys to the
  // group korvelin: the testbed directory becomes root:GROUP 0770 (so
  // nobody else reaches anything in it, while the group may make the
  // sockets on which its processes get device events), and each key's
  // device node and ioctl socket, now and for every key plugged later,
  // GROUP's with mode 0660. Call before the first Plug. 0, or -1 with a
  // reason (this process may not give files to that group, for one).
  int SetDeviceGroup(gid_t gid, std::string* error);

  // Attaches a key behind `backend`. A process that enumerates for the first
  // time lists the keys in the order they were plugged; a running process
  // sees a newly plugged key first. Returns the key's id, or -1 with a reason.
  int Plug(std::unique_ptr<KeyBackend> backend, uint16_t bcd_device, bool external,
           std::string* error);
  // Detaches an attached key: its pending transfers fail as on a real
  // unplug, later ones get ENODEV, and the backend's Detached() runs (its
  // error, if any, is returned in `error` with -1; the key is gone anyway).
  int Unplug(int key_id, std::string* error);
  // Unplugs every attached key; reasons of failures are appended to `errors`.
  int UnplugAll(std::string* errors);

  // The id of the attached key with this serial number, or -1.
  int FindAttached(uint32_t serial) const;
  std::vector<AttachedKey> Attached() const;

  // Adds `count` to a fault of the key. For kShortIdentity the filter is
  // ignored. -1 for an unknown or detached key.
  int AddFault(int key_id, FaultKind kind, TransferFilter filter, int count);
  // While on, opening the key's device node fails, so libusb_open fails.
  int SetOpenFailure(int key_id, bool on, std::string* error);

  // How long each transfer of the key takes from its submission to its
  // completion (0: it completes at once), from its next transfer on. A key's
  // transfers still complete in the order they were submitted. -1 for an
  // unknown or detached key.
  int SetTransferLatency(int key_id, int64_t latency_us);
  // The transfer time of keys plugged from now on.
  void set_default_transfer_latency(int64_t latency_us);

  // Hands answers that an external key sent to its requests, in order.
  // Returns false when there was no request waiting for one of them.
  bool DeliverAnswers(int key_id, const std::vector<BlockAnswer>& answers);

 private:
  EmulatedBus() = default;
  // The ioctl side, on the testbed's thread (emulated_bus.cpp).
  friend struct BusAccess;

  struct Key;     // one emulated key, attached or not
  struct Urb;     // one control transfer from submit to reap
  struct Client;  // one open file of a key's device node
  struct Testbed;
  using Clock = std::chrono::steady_clock;
  // Starts the delayed transfers whose time has come (the mutex held).
  void StartDueTransfers(Clock::time_point now);
  void RunTimer();
  std::unique_ptr<Testbed> testbed_;
  std::string root_dir_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Key>> keys_;  // every key ever plugged, by id
  FILE* trace_ = nullptr;
  int64_t default_latency_us_ = 0;
  // Transfers of keys with a transfer time, by when they are to start.
  std::multimap<Clock::time_point, std::pair<Key*, std::shared_ptr<Urb>>> delayed_;
  std::condition_variable timer_wake_;
  bool timer_stop_ = false;
  std::thread timer_;
  gid_t device_gid_ = static_cast<gid_t>(-1);  // -1: no device group
  int plugs_ = 0;                              // plugs so far: orders the sysfs names
  int next_devnum_ = 2;                        // next device number to try
};

}  // namespace korvelin::keysim
