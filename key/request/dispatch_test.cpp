// The dispatch over the in-memory bus with simulated keys: which keys a
// request is tried on, what the datagram holds afterwards, and the model
// change of operation 21.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "key/wire.h"
#include "testing/memory_bus.h"
#include "testing/request_testing.h"

namespace korvelin {
namespace {

using testing::KeyTable;
using testing::MemoryBus;
using testing::PlainDatagram;
using testing::ScopedEnvelope;
using testing::SealedDatagram;

// Serial 900000 lies above kLastRestrictedSerial, so the window and upper-cell rules don't refuse
// requests because of a restricted key.
constexpr uint32_t kSerial = 900000;
constexpr uint8_t kModel = 3;
// The plain kind scrambles with Seed + kMaskConstant, and PlainOutput reads that seed back from
// the request image.
constexpr uint32_t kSeed = 0x5EED1234;
// The same nonce seals the request and later opens the reply with OpenReplyBlock.
constexpr uint8_t kNonce[kEnvelopeNonceSize] = {0x21, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Address, count, data and password stay zero, and the defaults name the key that most tests add.
KeyParam Request(uint8_t op, uint32_t serial = kSerial, uint8_t model = kModel) {
  KeyParam param{};
  param.OpCode = op;
  param.Serial = serial;
  param.Model = model;
  return param;
}

// A write of four bytes at address 10, which the key carries out at once.
KeyParam WriteRequest() {
  // Operation 3 has the kCells rule: address 10 plus 4 bytes ends at 14, within kLowCellLimit
  // (200), so the request passes for any serial.
  KeyParam param = Request(3);
  param.VokAddr = 10;
  param.VokBytes = 4;
  for (int i = 0; i < 4; ++i) param.Data[i] = static_cast<uint8_t>(0xA0 + i);
  return param;
}

// All 1024 bytes are compared, so a change to the kind, the block or the tail past the block
// shows.
std::vector<uint8_t> Body(const ServiceDatagram& dg) {
  return std::vector<uint8_t>(dg.body, dg.body + kDatagramSize);
}

// The plain reply's output as the client reads it.
std::array<uint8_t, kOutputSize> PlainOutput(const ServiceDatagram& dg) {
  const uint8_t* block = dg.body + kRequestBlockOffset;
  std::array<uint8_t, kOutputSize> out;
  std::memcpy(out.data(), block + kPlainOutputOffset, out.size());
  // XOR undoes itself, so scrambling the copied output again yields the clear bytes the key
  // returned.
  ScramblePlainOutput(block, out.data());
  return out;
}

// Quiet during the probe, which prints only when something is wrong.
int Dispatch(ServiceDatagram* dg, DispatchReport* report) {
  // The dispatch helpers require brix_global_sem, so the lock is held for the whole call; the
  // probe's printed output is captured and must be empty.
  StaticMutexLock lock(&brix_global_sem);
  ::testing::internal::CaptureStdout();
  const int result = ioctl_viviro(dg, report);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  return result;
}

TEST(Dispatch, TriesTheTwinKeyAfterAFailure) {
  MemoryBus bus;
  KeyTable table;
  // The muted first key is named but fails, the second has another serial and is never run, and
  // the third succeeds, which gives two recorded tries.
  bus.AddKey(kSerial, kModel).key->faults().mute = true;
  bus.AddKey(kSerial + 1, kModel);
  bus.AddKey(kSerial, kModel);

  auto dg = PlainDatagram(Request(11), kSeed);
  const std::vector<uint8_t> before = Body(*dg);
  DispatchReport report;
  ASSERT_EQ(Dispatch(dg.get(), &report), 0);
  EXPECT_EQ(report.keys_found, 3);
  ASSERT_EQ(report.tries, 2);
  EXPECT_NE(report.codes[0], 0);
  EXPECT_EQ(report.codes[1], 0);
  EXPECT_TRUE(bus.devices[1].link.trace.empty());
  EXPECT_EQ(LoadLe32(PlainOutput(*dg).data()), kSerial);
  EXPECT_EQ(LoadLe32(dg->body + kRequestBlockOffset + kPlainResultOffset), 0u);
  // The request image and the kind stay as the client sent them.
  const std::size_t reply = kRequestBlockOffset + kPlainReplyOffset;
  // The prefix is the kind and the 280-byte request image; only the reply part from
  // kPlainReplyOffset to the end of the block is rewritten.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + reply, dg->body));
  EXPECT_TRUE(std::equal(before.begin() + kRequestBlockOffset + kPlainBlockSize, before.end(),
                         dg->body + kRequestBlockOffset + kPlainBlockSize));
}

TEST(Dispatch, AFailedRequestLeavesTheDatagramAlone) {
  MemoryBus bus;
  KeyTable table;
  bus.AddKey(kSerial, kModel).key->faults().mute = true;
  bus.AddKey(kSerial, kModel + 1);

  struct Case {
    const char* what;
    KeyParam param;
    int tries;
  };
  // The first and third cases reach only the muted key, since the second key's model differs; the
  // second case names no slot at all, so nothing is recorded as a try.
  const Case cases[] = {
      {"every named key fails", Request(11), 1},
      {"no key has the serial number", Request(11, kSerial + 7), 0},
      {"the checks refuse it", Request(2), 1},  // a count of 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dg = PlainDatagram(c.param, kSeed);
    const std::vector<uint8_t> before = Body(*dg);
    DispatchReport report;
    EXPECT_EQ(Dispatch(dg.get(), &report), kResultNoKey);
    EXPECT_EQ(report.tries, c.tries);
    EXPECT_EQ(Body(*dg), before);
  }
}

TEST(Dispatch, AnswersWithoutAKeyOrForAnUnknownKind) {
  MemoryBus bus;
  KeyTable table;
  auto dg = PlainDatagram(Request(11), kSeed);
  DispatchReport report;
  EXPECT_EQ(Dispatch(dg.get(), &report), kResultNoKey);
  EXPECT_EQ(report.keys_found, 0);
  // A plain request is decoded into the report before the probe, so its fields appear even when no
  // key is found.
  EXPECT_TRUE(report.decoded);
  EXPECT_EQ(report.serial, kSerial);

  bus.AddKey(kSerial, kModel);
  // Kind 18 is neither 16 nor 17, so ioctl_viviro returns before probing; that is why the bus
  // counts one walk.
  StoreLe32(dg->body, 18);
  const std::vector<uint8_t> before = Body(*dg);
  EXPECT_EQ(Dispatch(dg.get(), nullptr), kResultUnknownKind);
  EXPECT_EQ(Body(*dg), before);
  EXPECT_EQ(bus.walks, 1);  // only the first request probed
}

TEST(Dispatch, Operation21MovesTheSlotToTheNewModel) {
  struct Case {
    uint32_t serial;
    uint8_t key_model_after;  // older keys take no part in a model change
    bool traffic;
  };
  // After any success RecordModelChange sets the slot's model from Data[0]; whether the key itself
  // changes and sees traffic is up to the simulated key for each serial.
  for (const Case& c : {Case{871440, 9, true}, Case{871439, kModel, false}}) {
    SCOPED_TRACE(c.serial);
    MemoryBus bus;
    KeyTable table;
    testing::MemoryDevice& key = bus.AddKey(c.serial, kModel);
    KeyParam param = Request(21, c.serial);
    param.Data[0] = 9;
    auto dg = PlainDatagram(param, kSeed);
    ASSERT_EQ(Dispatch(dg.get(), nullptr), 0);
    EXPECT_EQ(table.Slot(0).model, 9);
    EXPECT_EQ(key.key->model(), c.key_model_after);
    EXPECT_EQ(key.link.trace.empty(), !c.traffic);
  }
}

TEST(Dispatch, AnswersAnEnvelopeUnderItsKey) {
  MemoryBus bus;
  KeyTable table;
  bus.AddKey(kSerial, kModel);
  // The scoped table replaces the key-file envelope for this test, so sealing and opening use the
  // test key.
  ScopedEnvelope envelope(testing::kTestKeyEnvelopeOps);

  auto dg = SealedDatagram(Request(11), kNonce);
  const std::vector<uint8_t> before = Body(*dg);
  ASSERT_EQ(Dispatch(dg.get(), nullptr), 0);
  uint8_t record[kRecordSize];
  ASSERT_EQ(OpenReplyBlock(testing::kTestEnvelopeKey, kNonce,
                           dg->body + kRequestBlockOffset + kEnvelopeReplyOffset, record),
            kEnvelopeOk);
  EXPECT_EQ(LoadLe32(record + kOutRecordOutputOffset), kSerial);
  const std::size_t reply = kRequestBlockOffset + kEnvelopeReplyOffset;
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + reply, dg->body));

  // A block sealed under another key is tried on no key.
  dg = SealedDatagram(Request(11), kNonce);
  // Flipping one bit of the tag makes Open fail once, before the slot walk, so no key is tried and
  // the datagram stays untouched.
  dg->body[kRequestBlockOffset + kEnvelopeRequestTagOffset] ^= 1;
  const std::vector<uint8_t> forged = Body(*dg);
  DispatchReport report;
  EXPECT_EQ(Dispatch(dg.get(), &report), kResultNoKey);
  EXPECT_EQ(report.envelope_result, kEnvelopeBadTag);
  EXPECT_EQ(report.tries, 0);
  EXPECT_EQ(Body(*dg), forged);
}

TEST(Dispatch, AReplyThatCannotBeSealedEndsTheRequest) {
  MemoryBus bus;
  KeyTable table;
  bus.AddKey(kSerial, kModel);
  bus.AddKey(kSerial, kModel);
  // Seal always fails here: TryEnvelope returns kUnanswerable after the first key has run, and the
  // request ends with kResultNoKey.
  ScopedEnvelope envelope(testing::kSealFailsEnvelopeOps);

  auto dg = SealedDatagram(WriteRequest(), kNonce);
  const std::vector<uint8_t> before = Body(*dg);
  DispatchReport report;
  EXPECT_EQ(Dispatch(dg.get(), &report), kResultNoKey);
  ASSERT_EQ(report.tries, 1);
  EXPECT_EQ(report.codes[0], 0);
  EXPECT_EQ(Body(*dg), before);
  // The first key wrote; the operation never reached the second.
  EXPECT_EQ(bus.devices[0].key->memory()[10], 0xA0);
  EXPECT_TRUE(bus.devices[1].link.trace.empty());
}

TEST(EnvelopeSeam, RefusesANullTableOrFunction) {
  EXPECT_NE(SetActiveEnvelope(nullptr), 0);
  // The null Seal entry is refused like a null table: both calls return -1 before the store, so
  // the default table stays active.
  const EnvelopeOps no_seal = {kKeyFileEnvelopeOps.Open, nullptr};
  EXPECT_NE(SetActiveEnvelope(&no_seal), 0);
  EXPECT_EQ(&ActiveEnvelope(), &kKeyFileEnvelopeOps);
}

}  // namespace
}  // namespace korvelin
