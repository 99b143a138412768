// The stage code of every way a request can fail, from real dispatches over
// the in-memory bus, and the cause table behind the codes.

#include "daemon/dispatch_stage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "key/failure_causes.h"
#include "key/operations/result_codes.h"
#include "testing/memory_bus.h"
#include "testing/request_testing.h"

namespace korvelin {
namespace {

using testing::KeyTable;
using testing::MemoryBus;

// Every attached key and every request name this serial and model by default, so each case differs
// from a served read only where its setup or request changes them.
constexpr uint32_t kSerial = 900000;
constexpr uint8_t kModel = 3;
// A fixed nonce handed to SealedDatagram for each enciphered case, so every sealed request is
// built from the same input.
constexpr uint8_t kNonce[kEnvelopeNonceSize] = {0x21, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// The key that OpenUnderOtherKey opens request blocks under; the "other key file" case expects
// opening under it to come to kStageEnvelope.
constexpr uint8_t kOtherKey[kEnvelopeKeySize] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Replaces only the opening step: the block is opened under kOtherKey rather than the key the test
// envelope uses.
int OpenUnderOtherKey(const uint8_t* block, uint8_t* record, EnvelopeState* state) {
  return OpenRequestBlock(kOtherKey, block, record, state);
}
// Fails before looking at the block, with the code for a missing key; the "key file refused" case
// expects kStageKeyFile from it.
int OpenWithoutKeyFile(const uint8_t*, uint8_t*, EnvelopeState*) {
  return kEnvelopeNoKey;
}
// Both tables keep the regular EncryptNewDriverOutData, so a case that uses one differs from a
// served enciphered read only in how the request is opened.
constexpr EnvelopeOps kOtherKeyOps = {OpenUnderOtherKey, EncryptNewDriverOutData};
constexpr EnvelopeOps kNoKeyFileOps = {OpenWithoutKeyFile, EncryptNewDriverOutData};

// A read of 20 bytes at address 100 of the low memory.
KeyParam Read(uint32_t serial = kSerial, uint8_t model = kModel) {
  // Value-initialised, so every field not set below is zero.
  KeyParam param{};
  param.OpCode = 2;
  param.Serial = serial;
  param.Model = model;
  param.VokAddr = 100;
  param.VokBytes = 20;
  return param;
}

// One dispatch: `setup` runs on a fresh bus, and `stage` is what DispatchStage must report;
// kStageNone also means the dispatch must return 0.
struct Case {
  const char* name;
  std::function<void(MemoryBus*)> setup;  // attaches keys and sets faults
  KeyParam request;
  const EnvelopeOps* envelope;  // null: the plain kind
  int stage;
};

TEST(DispatchStage, EveryFailureHasItsStage) {
  // The same 20-byte read, moved from address 100 to 190; the case expects the checks to refuse it
  // (kStageChecks).
  KeyParam past_memory = Read();
  past_memory.VokAddr = 190;
  const auto one_key = [](MemoryBus* bus) { bus->AddKey(kSerial, kModel); };
  const Case cases[] = {
      {"served", one_key, Read(), nullptr, kStageNone},
      {"served enciphered", one_key, Read(), &testing::kTestKeyEnvelopeOps, kStageNone},
      {"nothing attached", [](MemoryBus*) {}, Read(), nullptr, kStageNoKey},
      {"wrong serial", one_key, Read(kSerial + 1), nullptr, kStageNoKey},
      {"wrong model", one_key, Read(kSerial, kModel + 1), nullptr, kStageNoKey},
      {"cannot be opened", [](MemoryBus* bus) { bus->AddKey(kSerial, kModel).open_fails = true; },
       Read(), nullptr, kStageOpenFailed},
      {"USB cannot be listed", [](MemoryBus* bus) { bus->list_result = -99; }, Read(), nullptr,
       kStageUsb},
      {"wrong password",
       [](MemoryBus* bus) { bus->AddKey(kSerial, kModel).key->set_password(0x1234); }, Read(),
       nullptr, kStageNoReply},
      {"read past the memory", one_key, past_memory, nullptr, kStageChecks},
      {"opening frame lost", [](MemoryBus* bus) { bus->AddKey(kSerial, kModel).link.fail_at = 0; },
       Read(), nullptr, kStageOpeningFrame},
      {"other key file", one_key, Read(), &kOtherKeyOps, kStageEnvelope},
      {"key file refused", one_key, Read(), &kNoKeyFileOps, kStageKeyFile},
      {"reply cannot be sealed", one_key, Read(), &testing::kSealFailsEnvelopeOps, kStageReplySeal},
  };
  // Each case gets its own bus and key table, so keys and faults set by one case never reach the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBus bus;
    KeyTable table;
    c.setup(&bus);
    std::unique_ptr<ServiceDatagram> dg;
    std::unique_ptr<testing::ScopedEnvelope> envelope;
    // An enciphered case keeps its envelope ops installed while the ScopedEnvelope lives, which is
    // until the next case replaces it, and seals the request with kNonce.
    if (c.envelope != nullptr) {
      envelope = std::make_unique<testing::ScopedEnvelope>(*c.envelope);
      dg = testing::SealedDatagram(c.request, kNonce);
    } else {
      dg = testing::PlainDatagram(c.request, 0x5EED);
    }
    DispatchReport report;
    int result;
    {
      // The dispatch runs under brix_global_sem, and its output is captured only to be thrown
      // away.
      StaticMutexLock lock(&brix_global_sem);
      ::testing::internal::CaptureStdout();  // the probe's lines about faults
      result = ioctl_viviro(dg.get(), &report);
      ::testing::internal::GetCapturedStdout();
    }
    // Every failing case returns the same kResultNoKey, so only the report tells the stages apart.
    EXPECT_EQ(result, c.stage == kStageNone ? 0 : kResultNoKey);
    EXPECT_EQ(DispatchStage(result, report), c.stage);
  }
}

// Result codes of single operations that the in-memory bus does not produce, mapped directly;
// 12345 is in none of the listed groups and comes to kStageLinkOther.
TEST(DispatchStage, OperationCodesOutsideTheSimulatedFaults) {
  const std::pair<int, int> codes[] = {
      {6, kStageChecks},           {6000, kStageChecks},           {17000, kStageChecks},
      {18000, kStageChecks},       {10006, kStageChecks},          {40, kStageNotAllowed},
      {10082, kStageNoReply},      {10301, kStageStatusRefused},   {10031, kStageOpeningFrame},
      {10041, kStageCommandFrame}, {10101, kStageCredentialFrame}, {19000, kStageHostFrame},
      {10081, kStageDataFrame},    {30020, kStageRefresh},         {12345, kStageLinkOther},
  };
  for (const auto& [code, stage] : codes) EXPECT_EQ(StageOfResult(code), stage) << code;
  // Only a 20022 has a failure stage.
  DispatchReport report;
  // A result other than 20022 has no stage, even with an empty report.
  EXPECT_EQ(DispatchStage(kResultUnknownKind, report), kStageNone);
  EXPECT_EQ(DispatchStage(kResultNoKey, report), kStageNoKey);
  // A refusal of the access policy is its own stage, whatever else the
  // report says.
  report.denied = true;
  report.keys_found = -99;
  EXPECT_EQ(DispatchStage(kResultNoKey, report), kStageDenied);
  // A report marked denied still gives no stage when the dispatch succeeded.
  EXPECT_EQ(DispatchStage(0, report), kStageNone);
}

// Each stage appears once in kFailureCauses, every id is one of the agreed ones, every agreed id
// is used, and each text has more than ten characters.
TEST(FailureCauses, EveryStageHasOneAgreedCause) {
  const std::set<std::string> agreed = {"no-key",          "open-failed",     "refused",
                                        "link-failed",     "envelope-failed", "key-file-refused",
                                        "usb-unavailable", "checks-refused",  "denied"};
  std::set<int> stages;
  std::set<std::string> used;
  for (const FailureCause& cause : kFailureCauses) {
    EXPECT_TRUE(stages.insert(cause.stage).second) << "stage " << cause.stage << " twice";
    EXPECT_TRUE(agreed.count(cause.id)) << cause.id;
    EXPECT_GT(std::strlen(cause.text), 10u);
    // Compares addresses: the lookup must return the table's own entry.
    EXPECT_EQ(FindFailureCause(cause.stage), &cause);
    used.insert(cause.id);
  }
  EXPECT_EQ(used, agreed);
  EXPECT_EQ(FindFailureCause(kStageNone), nullptr);
  // Checked at compile time, so FindFailureCause must be usable in a constant expression.
  static_assert(FindFailureCause(kStageNoKey)->stage == kStageNoKey);
}

}  // namespace
}  // namespace korvelin
