// Silent keys over the in-memory bus: a key whose identity request times out
// is asked once, then passed over for a pass-over that doubles up to a
// minute; it is asked at once at a new address, forgotten when it answers or
// is gone, and every pass-over says so in one line.

#include "key/request/silent_keys.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "testing/memory_bus.h"

namespace korvelin {
namespace {

using testing::KeyTable;
using testing::MemoryBus;
using testing::MemoryDevice;

constexpr uint8_t kModel = 3;
// 09:10:00 UTC.
constexpr int64_t kStartUnixMs = 1765617000000;

int64_t steady_ms = 0;
int64_t unix_ms = 0;

int64_t FakeSteadyMs() {
  return steady_ms;
}
int64_t FakeUnixMs() {
  return unix_ms;
}
const SilentKeyClock kFakeClock = {FakeSteadyMs, FakeUnixMs};

void Advance(int64_t ms) {
  steady_ms += ms;
  unix_ms += ms;
}

class SilentKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    steady_ms = 500000;
    unix_ms = kStartUnixMs;
    StaticMutexLock lock(&brix_global_sem);
    ForgetSilentKeys();
    SetSilentKeyClock(&kFakeClock);
  }
  void TearDown() override {
    StaticMutexLock lock(&brix_global_sem);
    ForgetSilentKeys();
    SetSilentKeyClock(nullptr);
  }

  // One probe; what it printed goes to `printed`.
  int Probe(std::string* printed = nullptr) {
    StaticMutexLock lock(&brix_global_sem);
    ::testing::internal::CaptureStdout();
    const int result = probe_viviro();
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return result;
  }

  std::size_t SilentCount() {
    StaticMutexLock lock(&brix_global_sem);
    return silent_keys.count;
  }

  MemoryBus bus;
  KeyTable table;
};

TEST_F(SilentKeysTest, ASilentKeyIsAskedOnceThenPassedOverForDoublingTimes) {
  MemoryDevice& silent = bus.AddKey(900001, kModel);
  silent.identity_bytes = kIdentityTimedOut;
  MemoryDevice& good = bus.AddKey(900000, kModel);

  std::string printed;
  ASSERT_EQ(Probe(&printed), 1);
  EXPECT_EQ(silent.identity_requests, 1);
  EXPECT_EQ(printed, "key at bus 1 address 2 does not answer; passed over until 09:10:04\n");
  EXPECT_EQ(table.Slot(0).serial, 900000u);
  EXPECT_EQ(silent.references, 0);

  // Each row: how long the pass-over lasts, and the end its line names.
  const struct {
    int64_t pass_over_ms;
    const char* line_end;
  } rows[] = {
      {4000, "09:10:12"},  {8000, "09:10:28"},  {16000, "09:11:00"},
      {32000, "09:12:00"}, {60000, "09:13:00"}, {60000, "09:14:00"},
  };
  int asked = 1;
  for (const auto& row : rows) {
    Advance(row.pass_over_ms - 1);
    ASSERT_EQ(Probe(&printed), 1) << row.pass_over_ms;
    EXPECT_EQ(silent.identity_requests, asked) << "asked before its pass-over ended";
    EXPECT_EQ(bus.identify_batches.back(), 1u) << "the silent key went with the others";
    EXPECT_EQ(printed, "");
    Advance(1);
    ASSERT_EQ(Probe(&printed), 1);
    EXPECT_EQ(silent.identity_requests, ++asked) << "not asked when its pass-over ended";
    EXPECT_EQ(printed, std::string("key at bus 1 address 2 does not answer; passed over until ") +
                           row.line_end + "\n");
  }
  EXPECT_EQ(good.identity_requests, 1 + 2 * 6);
  EXPECT_EQ(SilentCount(), 1u);
}

TEST_F(SilentKeysTest, APassOverStartsWhenTheWaitEndsAndItsLineRoundsUp) {
  MemoryDevice& silent = bus.AddKey(900001, kModel);
  silent.identity_bytes = kIdentityTimedOut;
  // The clock read when the key was found silent, a second and a half in.
  static int64_t reads = 0;
  reads = 0;
  static const SilentKeyClock kSlowWait = {
      [] { return steady_ms + (reads++ > 0 ? 1500 : 0); },
      [] { return unix_ms + 1500; },
  };
  {
    StaticMutexLock lock(&brix_global_sem);
    SetSilentKeyClock(&kSlowWait);
  }
  std::string printed;
  Probe(&printed);
  EXPECT_EQ(printed, "key at bus 1 address 2 does not answer; passed over until 09:10:06\n");
  {
    StaticMutexLock lock(&brix_global_sem);
    SetSilentKeyClock(&kFakeClock);
  }
  Advance(5499);
  Probe();
  EXPECT_EQ(silent.identity_requests, 1);
  Advance(1);
  Probe();
  EXPECT_EQ(silent.identity_requests, 2);
}

TEST_F(SilentKeysTest, AKeyThatAnswersAgainIsForgotten) {
  MemoryDevice& key = bus.AddKey(900001, kModel);
  key.identity_bytes = kIdentityTimedOut;
  Probe();
  Advance(kFirstPassOverMs);
  Probe();  // silent again: the next pass-over lasts 8 s
  key.identity_bytes = 8;
  Advance(2 * kFirstPassOverMs);
  ASSERT_EQ(Probe(), 1);
  EXPECT_EQ(SilentCount(), 0u);

  // A new silence starts from the first pass-over again.
  key.identity_bytes = kIdentityTimedOut;
  std::string printed;
  EXPECT_EQ(Probe(&printed), 0);
  EXPECT_EQ(printed, "key at bus 1 address 2 does not answer; passed over until 09:10:16\n");
}

TEST_F(SilentKeysTest, OnlyATimeoutMakesAKeyPassedOver) {
  for (const int got : {7, 0, -9, -4}) {
    MemoryDevice& key = bus.AddKey(900001, kModel);
    key.identity_bytes = got;
    std::string printed;
    EXPECT_EQ(Probe(&printed), 0) << got;
    EXPECT_EQ(Probe(&printed), 0) << got;
    EXPECT_EQ(key.identity_requests, 2) << got;
    EXPECT_EQ(printed, "") << got;
    EXPECT_EQ(SilentCount(), 0u) << got;
    bus.devices.pop_back();
  }
}

TEST_F(SilentKeysTest, AKeyPluggedAgainIsAskedAtOnceAndItsOldPlaceForgotten) {
  MemoryDevice& key = bus.AddKey(900001, kModel);
  key.identity_bytes = kIdentityTimedOut;
  Probe();
  ASSERT_EQ(SilentCount(), 1u);

  // Unplugged and plugged in again: a new address, and it answers.
  key.address = bus.next_address++;
  key.identity_bytes = 8;
  ASSERT_EQ(Probe(), 1);
  EXPECT_EQ(key.identity_requests, 2);
  EXPECT_EQ(SilentCount(), 0u);
}

TEST_F(SilentKeysTest, AGoneKeyIsForgottenOnlyByAWalkThatSawEveryDevice) {
  MemoryDevice& silent = bus.AddKey(900001, kModel);
  silent.identity_bytes = kIdentityTimedOut;
  Probe();
  ASSERT_EQ(SilentCount(), 1u);

  // A walk that ends at a key it cannot open, before the silent key's
  // place, says nothing about that place.
  MemoryDevice& unopenable = bus.devices.emplace_front();
  unopenable.open_fails = true;
  unopenable.address = bus.next_address++;
  EXPECT_EQ(Probe(), 0);
  EXPECT_EQ(SilentCount(), 1u);

  bus.devices.pop_front();
  bus.devices.pop_back();  // the silent key is gone
  bus.AddKey(900000, kModel);
  EXPECT_EQ(Probe(), 1);
  EXPECT_EQ(SilentCount(), 0u);
}

TEST_F(SilentKeysTest, KeysBeyondTheRecordsAreAskedEveryTime) {
  for (std::size_t i = 0; i <= kSilentKeysKept; ++i)
    bus.AddKey(900000 + static_cast<uint32_t>(i), kModel).identity_bytes = kIdentityTimedOut;
  Probe();
  ASSERT_EQ(SilentCount(), kSilentKeysKept);
  Probe();
  int asked_twice = 0;
  for (const MemoryDevice& d : bus.devices) {
    EXPECT_GE(d.identity_requests, 1);
    asked_twice += d.identity_requests == 2;
  }
  EXPECT_EQ(asked_twice, 1);
}

}  // namespace
}  // namespace korvelin
