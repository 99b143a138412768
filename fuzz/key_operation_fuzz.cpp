// A whole client operation (VUZAKernelEntry) against a hostile key: every
// reply block comes from the fuzz input, and the link or the descriptor
// access fails where the input says.
//
// Input layout (see also KeyOperationSeed in make_seeds.cpp):
//   u8 OpCode, u32 Serial, u8 Model, u16 VokAddr, u16 VokBytes, u32 Password,
//   u8 HostID, u32 RandState, 16 bytes Data[0..15] (the rest is a fixed
//   pattern), u16 index of the OUT block that fails (0xFFFF: none),
//   u8 descriptor faults (bit 0: bcdDevice unreadable, bit 1: the key cannot
//   be opened for the identity), u16 bcdDevice, then the key's IN blocks,
//   8 bytes per read; a read fails once fewer than 8 bytes are left.
//
// Properties: the result is one of the documented codes; the caller's
// parameters are all as they were; nothing outside the 256-byte output area
// is written; a refused request (check codes, unknown operation) sends and
// reads nothing and leaves the output area alone; after a failed OUT block
// nothing more is sent and the result is not 0; a failed read is reported
// only once the key has run out of blocks; the identity is requested only
// after a readable bcdDevice of 0x0400.

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "key/viviro.h"

namespace {

using namespace korvelin;
using korvelin::fuzz::FuzzInput;
using korvelin::fuzz::GuardedOutput;
using Block = std::array<uint8_t, kBlockSize>;

constexpr uint16_t kNoFailure = 0xFFFF;
constexpr uint16_t kRefreshingBcd = 0x0400;

struct HostileKey {
  std::vector<Block> blocks;
  std::size_t reads = 0;  // RecvIn calls, the failed one included
  std::size_t sends = 0;  // SendOut calls, the failed one included
  uint16_t fail_send = kNoFailure;
  bool bcd_unreadable = false;
  bool open_fails = false;
  uint16_t bcd = 0;
  std::size_t bcd_reads = 0;
  std::size_t identity_requests = 0;
};

HostileKey* KeyOf(LinkDevice device) {
  return static_cast<HostileKey*>(device.handle);
}

int SendOut(LinkDevice device, uint8_t*) {
  HostileKey* key = KeyOf(device);
  return key->sends++ == key->fail_send ? 1 : 0;
}

int RecvIn(LinkDevice device, uint8_t* block) {
  HostileKey* key = KeyOf(device);
  const std::size_t index = key->reads++;
  if (index >= key->blocks.size()) return 1;
  std::memcpy(block, key->blocks[index].data(), kBlockSize);
  return 0;
}

int ReadBcd(LinkDevice device, uint16_t* bcd) {
  HostileKey* key = KeyOf(device);
  ++key->bcd_reads;
  if (key->bcd_unreadable) return 1;
  *bcd = key->bcd;
  return 0;
}

int RequestIdentity(LinkDevice device) {
  HostileKey* key = KeyOf(device);
  ++key->identity_requests;
  return key->open_fails ? 1 : 0;
}

constexpr DescriptorOps kHostileDescriptors = {ReadBcd, RequestIdentity};

// Check codes returned as they are, and the results of requests refused
// before any traffic: 18000 unknown operation, 17000 also for operation 21's
// model value.
const std::set<int> kRefusals = {6, 40, 6000, 17000, 18000};
// 10000 + the raw codes of KernelEntry: range refused (6), a failed opening,
// command, data or credential frame (31, 41, 81, 101), a failed reply read
// (82), a bad acknowledgement (81), operation 61's refusal (301), and the
// descriptor refresh that could not open the key (20020); 19000 is operation
// 64's failed host frame.
const std::set<int> kFailures = {10006, 10031, 10041, 10081, 10082, 10101, 10301, 19000, 30020};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  KeyParam param{};
  param.OpCode = in.U8();
  param.Serial = in.U32();
  param.Model = in.U8();
  param.VokAddr = in.U16();
  param.VokBytes = in.U16();
  param.Password = in.U32();
  param.HostID = in.U8();
  const uint32_t rand_state = in.U32();
  for (std::size_t i = 0; i < kDataSize; ++i) param.Data[i] = static_cast<uint8_t>(i * 29 + 7);
  in.Bytes(param.Data, 16);

  HostileKey key;
  key.fail_send = in.U16();
  const uint8_t faults = in.U8();
  key.bcd_unreadable = (faults & 1) != 0;
  key.open_fails = (faults & 2) != 0;
  key.bcd = in.U16();
  Block block;
  while (in.Take(block.data(), block.size())) key.blocks.push_back(block);

  GuardedOutput out;
  const GuardedOutput out_before = out;
  uint8_t image_before[kKeyParamImageSize];
  WriteKeyParamImage(param, image_before);

  KeyContext ctx{};
  ctx.Param = &param;
  ctx.OutData = out.area();
  ctx.SendOut = SendOut;
  ctx.RecvIn = RecvIn;
  ctx.RandState = rand_state;
  ctx.Device = LinkDevice{&key};
  ctx.Descriptor = &kHostileDescriptors;
  const int result = VUZAKernelEntry(&ctx);

  FUZZ_REQUIRE(result == 0 || kRefusals.count(result) || kFailures.count(result));
  uint8_t image_after[kKeyParamImageSize];
  WriteKeyParamImage(param, image_after);
  FUZZ_REQUIRE(std::memcmp(image_before, image_after, kKeyParamImageSize) == 0);
  FUZZ_REQUIRE(out.OnlyChanged(out_before, kOutputSize));

  if (kRefusals.count(result)) {
    FUZZ_REQUIRE(key.sends == 0 && key.reads == 0 && key.bcd_reads == 0);
    FUZZ_REQUIRE(out.OnlyChanged(out_before, 0));
  }
  if (key.fail_send != kNoFailure && key.sends > key.fail_send) {
    FUZZ_REQUIRE(key.sends == key.fail_send + 1u);
    FUZZ_REQUIRE(result != 0);
  }
  if (key.reads > key.blocks.size()) {
    FUZZ_REQUIRE(key.reads == key.blocks.size() + 1);
    FUZZ_REQUIRE(result != 0);
  }
  if (result == 10082) FUZZ_REQUIRE(key.reads == key.blocks.size() + 1);
  if (key.identity_requests > 0) {
    FUZZ_REQUIRE(!key.bcd_unreadable && key.bcd == kRefreshingBcd);
  }
  if (result == 30020) FUZZ_REQUIRE(key.open_fails && key.identity_requests > 0);
  return 0;
}
