// A whole received datagram through the dispatch (ioctl_viviro), over the
// in-memory bus with simulated keys: the probe, the choice of key, the
// operation and the reply, as the daemon runs them for one request.
//
// Input layout (see also DispatchSeeds in make_seeds.cpp):
//   u8 number of attached keys (mod 4), then per key u8 flags (bit 0: mute,
//   bit 1: cannot be opened, bit 2: short identity, bit 3: older serial
//   number, bit 4: a link transfer fails) and u8 model (low 4 bits), then
//   u8 form:
//   - 0, raw: the rest is the datagram body (zeros past the end);
//   - 1, plain: a request of the plain kind aimed at an attached key;
//   - 2, sealed: the same request as a sealed record of the enciphered kind,
//     followed by u8 (bit 0: the reply cannot be sealed) and the 12-byte
//     nonce (bit 7 of its first byte is cleared).
//   The request: u8 OpCode, u8 index of the key it names, u16 VokAddr,
//   u16 VokBytes, u32 Seed, 16 bytes Data[0..15], u32 Password, u8 HostID.
//   Sealed records are sealed and opened under a fixed key.
//
// Properties: the result is 0, 20022 or -1, and -1 exactly for a kind other
// than 16 and 17; a request that failed leaves the datagram as it was; a
// success changes only the reply part of its block (plain: bytes 280..543,
// enciphered: 304..591, counted from the block) and, for the plain kind,
// writes result 0 and the request's first three bytes in front of the
// output; a sealed reply opens under the key to a success record of the
// request's operation code; no key is tried after one that succeeded; a reply
// that cannot be sealed never gives a success.

#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "key/viviro.h"
#include "key/wire.h"
#include "testing/memory_bus.h"
#include "testing/request_testing.h"

namespace {

using namespace korvelin;
using korvelin::fuzz::FuzzInput;

constexpr uint32_t kNewerSerial = 900000;
constexpr uint32_t kOlderSerial = 871000;

struct Attached {
  uint32_t serial;
  uint8_t model;
};

KeyParam ReadRequest(FuzzInput* in, const std::vector<Attached>& keys, uint32_t* seed) {
  KeyParam param{};
  param.OpCode = in->U8();
  const uint8_t index = in->U8();
  if (!keys.empty()) {
    const Attached& key = keys[index % keys.size()];
    param.Serial = key.serial;
    param.Model = key.model;
  } else {
    param.Serial = kNewerSerial;
  }
  param.VokAddr = in->U16();
  param.VokBytes = in->U16();
  *seed = in->U32();
  for (std::size_t i = 0; i < kDataSize; ++i) param.Data[i] = static_cast<uint8_t>(i * 29 + 7);
  in->Bytes(param.Data, 16);
  param.Password = in->U32();
  param.HostID = in->U8();
  return param;
}

// True when `after` differs from `before` only in body[first, end).
bool ChangedOnlyIn(const uint8_t* before, const uint8_t* after, std::size_t first,
                   std::size_t end) {
  return std::memcmp(before, after, first) == 0 &&
         std::memcmp(before + end, after + end, kDatagramSize - end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  testing::MemoryBus bus;
  testing::KeyTable table;
  std::vector<Attached> keys;
  const int count = in.U8() % 4;
  for (int i = 0; i < count; ++i) {
    const uint8_t flags = in.U8();
    const uint8_t model = in.U8() & 0x0F;
    const uint32_t serial = (flags & 8) != 0 ? kOlderSerial : kNewerSerial;
    testing::MemoryDevice& device = bus.AddKey(serial, model);
    device.key->faults().mute = (flags & 1) != 0;
    device.open_fails = (flags & 2) != 0;
    if ((flags & 4) != 0) device.identity_bytes = 5;
    if ((flags & 16) != 0) device.link.fail_at = 3;
    keys.push_back(Attached{serial, model});
  }

  const uint8_t form = in.U8() % 3;
  std::unique_ptr<ServiceDatagram> dg;
  bool seal_fails = false;
  if (form == 0) {
    dg = std::make_unique<ServiceDatagram>();
    in.Bytes(dg->body, kDatagramSize);
  } else {
    uint32_t seed = 0;
    const KeyParam param = ReadRequest(&in, keys, &seed);
    if (form == 1) {
      dg = testing::PlainDatagram(param, seed);
    } else {
      seal_fails = (in.U8() & 1) != 0;
      uint8_t nonce[kEnvelopeNonceSize];
      in.Bytes(nonce, sizeof nonce);
      nonce[0] &= 0x7F;
      dg = testing::SealedDatagram(param, nonce);
    }
  }
  testing::ScopedEnvelope envelope(seal_fails ? testing::kSealFailsEnvelopeOps
                                              : testing::kTestKeyEnvelopeOps);

  uint8_t before[kDatagramSize];
  std::memcpy(before, dg->body, kDatagramSize);
  const auto kind = static_cast<int32_t>(LoadLe32(dg->body));
  DispatchReport report;
  int result;
  {
    StaticMutexLock lock(&brix_global_sem);
    result = ioctl_viviro(dg.get(), &report);
  }

  FUZZ_REQUIRE(result == 0 || result == kResultNoKey || result == kResultUnknownKind);
  FUZZ_REQUIRE((result == kResultUnknownKind) ==
               (kind != kPlainRequestKind && kind != kEnvelopeRequestKind));
  if (result != 0) FUZZ_REQUIRE(std::memcmp(before, dg->body, kDatagramSize) == 0);
  for (int i = 0; i + 1 < report.tries; ++i) FUZZ_REQUIRE(report.codes[i] != 0);
  if (seal_fails) FUZZ_REQUIRE(result != 0);
  if (result != 0) return 0;

  FUZZ_REQUIRE(report.tries >= 1 && report.codes[report.tries - 1] == 0);
  const uint8_t* block = dg->body + kRequestBlockOffset;
  if (kind == kPlainRequestKind) {
    FUZZ_REQUIRE(ChangedOnlyIn(before, dg->body, kRequestBlockOffset + kPlainReplyOffset,
                               kRequestBlockOffset + kPlainBlockSize));
    FUZZ_REQUIRE(std::memcmp(block + kPlainReplyOffset, block, 3) == 0);
    FUZZ_REQUIRE(LoadLe32(block + kPlainResultOffset) == 0);
  } else {
    FUZZ_REQUIRE(ChangedOnlyIn(before, dg->body, kRequestBlockOffset + kEnvelopeReplyOffset,
                               kRequestBlockOffset + kEnvelopeBlockSize));
    uint8_t record[kRecordSize];
    FUZZ_REQUIRE(OpenReplyBlock(testing::kTestEnvelopeKey, block, block + kEnvelopeReplyOffset,
                                record) == kEnvelopeOk);
    FUZZ_REQUIRE(record[0] == kOutRecordMagic0 && record[1] == kOutRecordMagic1);
    FUZZ_REQUIRE(record[kOutRecordOpCode] == report.op_code);
    FUZZ_REQUIRE(LoadLe32(record + kOutRecordResult) == 0);
  }
  return 0;
}
