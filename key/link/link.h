// The key link protocol: the per-operation KeyContext, the masking generator,
// the XOR chain, the opening, credential, command and data frames, and the
// reply reader. Everything here moves 8-byte blocks through the context's
// SendOut / RecvIn callbacks and never calls libusb itself; the bus
// (key/usb/bus.h) supplies the callbacks and the LinkDevice they act on.
//
// Threading: everything declared here runs on the worker thread that holds
// the process-wide key mutex; no function keeps state between calls.
// Conventions: functions return int, 0 for success; nothing here throws or
// logs. Random draws happen in exactly the order the functions are called in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key/protocol/wire_format.h"

namespace korvelin {

inline constexpr std::size_t kBlockSize = 8;           // one control transfer
inline constexpr uint32_t kSerialBase = 810000;        // key-reported offset + base = serial
inline constexpr uint32_t kFirstNewerSerial = 871440;  // first serial of the newer keys

inline bool IsNewerKey(uint32_t serial) {
  return serial >= kFirstNewerSerial;
}

// ---------------------------------------------------------------------------
// LinkDevice: one key device as a bus hands it out. The link layer, the
// operations and the key table only carry it and give it back to the bus's
// own functions; what `handle` points to is known to the bus that made it
// alone (the daemon's USB bus converts in key/usb/, an in-memory bus points
// it at its own key object). The bus owns the object: a device is valid
// during the walk that listed it, or from RetainDevice until ReleaseDevice.
// Copying a LinkDevice copies the handle, never the object; the null
// LinkDevice (the default) is no device.
struct LinkDevice {
  constexpr LinkDevice() = default;
  // Explicit, so that no pointer becomes a device unnoticed.
  constexpr explicit LinkDevice(void* object) : handle(object) {}

  void* handle = nullptr;

  friend bool operator==(const LinkDevice&, const LinkDevice&) = default;
  // A device compares with nullptr as its handle does, so "no device yet"
  // reads the same as it does for a pointer.
  friend bool operator==(const LinkDevice& device, std::nullptr_t) {
    return device.handle == nullptr;
  }
};

// Link callbacks. Both move exactly one 8-byte block and return 0 when all 8
// bytes were transferred, non-zero otherwise.
using LinkBlockFn = int (*)(LinkDevice device, uint8_t* block);

// Access to a key's USB descriptors outside the masked link, used by the
// descriptor refresh after writes. Tests replace it to inject faults.
struct DescriptorOps {
  // Reads bcdDevice from the device descriptor; 0 on success.
  int (*ReadBcdDevice)(LinkDevice device, uint16_t* bcd_device);
  // Opens the device, issues the 8-byte string-descriptor-3 request (outcome
  // ignored) and closes it. Returns 0 when the device could be opened,
  // non-zero when it could not.
  int (*RequestIdentity)(LinkDevice device);
};

// ---------------------------------------------------------------------------
// KeyContext: the per-operation link context. Owned by the dispatcher for one
// attempt on one key slot; points to, and owns nothing of, the KeyParam, the
// output area and the device.
struct KeyContext {
  KeyParam* Param;
  uint8_t* OutData;  // 256-byte output area
  LinkBlockFn SendOut;
  LinkBlockFn RecvIn;
  uint32_t RandState;  // masking generator state
  uint8_t RotKey;      // set by the opening frame
  uint8_t FillSum;     // sum of command-frame filler values
  uint8_t XorKey;      // running key of the XOR chain
  LinkDevice Device;
  // Descriptor access for the refresh after writes (the bus's; a context
  // without it refuses the refresh with 20020).
  const DescriptorOps* Descriptor;
};

// ---------------------------------------------------------------------------
// SendBuffer: the item buffer that operation sequences fill and the command
// and data frame senders read. Byte image: Count, Mode, then either
// (paired layout, Mode 0) Value/Tag pairs, or (shared layout, Mode != 0) one
// SharedTag followed by the Values.
inline constexpr std::size_t kMaxDataItems = 20;
struct SendBuffer {
  uint8_t Count;
  uint8_t Mode;
  uint8_t Items[2 * kMaxDataItems];
};

// Layout accessors. Index i is in 0..Count-1.
void SetPairedItem(SendBuffer* buffer, std::size_t i, uint8_t value, uint8_t tag);
void SetSharedTag(SendBuffer* buffer, uint8_t tag);
void SetSharedValue(SendBuffer* buffer, std::size_t i, uint8_t value);
uint8_t ItemValue(const SendBuffer& buffer, std::size_t i);
uint8_t ItemTag(const SendBuffer& buffer, std::size_t i);

// ---------------------------------------------------------------------------
// The masking generator and the XOR chain.

// Advances ctx->RandState once and returns a value in 0..bound-1 (0 for
// bound 0 or 1).
uint16_t VUZARandom(KeyContext* ctx, uint16_t bound);

// Chain key that follows clear byte `b`.
uint8_t NextXorKey(uint8_t b);
// Masks frame[first..end) in place, starting from ctx->XorKey, and leaves the
// final key in ctx->XorKey.
void XorChainFrame(KeyContext* ctx, uint8_t* frame, std::size_t first, std::size_t end);
// Sends `length` bytes (a multiple of 8) block by block through ctx->SendOut;
// stops at the first failed block. 0 or 1.
int SendFrameBlocks(KeyContext* ctx, const uint8_t* frame, std::size_t length);

// ---------------------------------------------------------------------------
// Command, data and reply frames. Senders return 0 or 1, the reader 0 or 2.

// Rotation count of command bytes and replies for a RotKey.
inline uint8_t RotationCount(uint8_t rot_key) {
  return ((rot_key >> 3) & 7) ^ 5;
}

// How long the runs of filler bytes between the items of a data frame with
// more than four items may be. Operation 4's item list, which already mixes
// dummy items in, takes short runs.
enum class FillerRuns : uint8_t {
  kStandard,  // up to 2 filler bytes before an item
  kShort,     // at most 1
};

int VUZASendCommand(KeyContext* ctx, const SendBuffer* buffer);
int VUZASendData(KeyContext* ctx, const SendBuffer* buffer, FillerRuns runs);
// AnswerCount 1..8: indexed reply; 0: sequential reply of Param->VokBytes.
int RXOneByteD(KeyContext* ctx, uint8_t AnswerCount, uint8_t IndexMask);

// ---------------------------------------------------------------------------
// Opening and credential frames. 0 when all blocks were sent, 1 otherwise.

// Layout of the address credential frame, given by the operation that sends
// it (the link layer itself knows no operations).
struct AddressLayout {
  // Frame length; 0: the long credential length the key's generation takes.
  uint8_t length = 0;
  // Newer keys: only the host pair, late in the frame; older keys: filler only.
  bool host_only = false;
  // The address pair carries the high address byte and the closing pair the
  // low byte (instead of the low byte and the byte count).
  bool high_first = false;
  // A pair of its own carries the high address byte after the address pair.
  bool high_pair = false;
};

int SendBeginCodeandSerial(KeyContext* ctx);
int Send_HostID(KeyContext* ctx);
int Send_HostID_Password(KeyContext* ctx);
int Send_HostID_Password_VokAddr_VokBytes(KeyContext* ctx, const AddressLayout& layout);
int Send_HostID_Password_SubCode_InLen_OutLen(KeyContext* ctx);

}  // namespace korvelin
