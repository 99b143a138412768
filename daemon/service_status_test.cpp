// The status records: who sees which failures, the bounds that keep them
// small whatever senders do, and the keys of the last probe.

#include "daemon/service_status.h"

#include <gtest/gtest.h>

#include <ctime>

#include "key/failure_causes.h"
#include "key/wire.h"
#include "testing/memory_bus.h"

namespace korvelin {
namespace {

// Exercises the process-wide status records through RecordRequest, RecordProbe and TakeStatusView.
// The checks cover who sees which failures, that every record stays within its bound whatever
// senders send, that queue counts come from the registered source, and that probes snapshot both
// keys and passed-over silent keys. Each test starts and ends with the records reset and the queue
// source cleared, because the records outlive any single test.
class ServiceStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetServiceStatus(); }
  void TearDown() override {
    ResetServiceStatus();
    SetQueueCountsSource(nullptr);
  }
};

// A request of `uid` answered with `result`; a failed one names `serial`.
void Record(uint32_t uid, int32_t kind, int32_t result, uint32_t serial = 900000) {
  ServiceDatagram dg{};
  dg.sender_cred.uid = uid;
  StoreLe32(dg.body, static_cast<uint32_t>(result));
  DispatchReport report;
  report.keys_found = 1;
  report.decoded = true;
  report.serial = serial;
  report.model = 3;
  report.op_code = 2;
  // Only kinds 16 and 17 carry a dispatch report, so only they can leave a failure; other kinds
  // are just counted.
  RecordRequest(dg, kind, kind == 16 || kind == 17 ? &report : nullptr);
}

TEST_F(ServiceStatusTest, UsersSeeTheirOwnFailuresAndOnlyFailures) {
  Record(1000, 16, 0);
  Record(1000, 16, kResultNoKey, 1);
  Record(1001, 17, kResultNoKey, 2);
  Record(1000, 99, kResultUnknownKind);
  // The successful kind-16 request and the kind-99 request, which has no report, leave no failure,
  // so user 1000 sees only its one kNoKey failure.
  const StatusView own = TakeStatusView(1000, false);
  ASSERT_EQ(own.failures.size(), 1u);
  EXPECT_EQ(own.failures[0].uid, 1000u);
  EXPECT_EQ(own.failures[0].serial, 1u);
  EXPECT_EQ(own.failures[0].stage, kStageNoKey);
  EXPECT_EQ(TakeStatusView(1002, false).failures.size(), 0u);
  const StatusView all = TakeStatusView(1002, true);
  ASSERT_EQ(all.failures.size(), 2u);
  EXPECT_LE(all.failures[0].time_unix, all.failures[1].time_unix);
  // Counters are for everybody, by kind and result.
  ASSERT_EQ(own.requests.size(), 4u);
  EXPECT_EQ(own.requests[0].kind, 16);
  EXPECT_EQ(own.requests[0].result, 0);
  EXPECT_EQ(own.requests[3].kind, 99);
  EXPECT_EQ(own.requests[3].result, -1);
}

TEST_F(ServiceStatusTest, RecordsStayBounded) {
  // 37 failures of user 7 keep only the last 32, so the serials run from 5 to 36.
  for (uint32_t i = 0; i < kFailuresPerUser + 5; ++i) Record(7, 16, kResultNoKey, i);
  StatusView view = TakeStatusView(7, false);
  ASSERT_EQ(view.failures.size(), kFailuresPerUser);
  EXPECT_EQ(view.failures.front().serial, 5u);  // the newest are kept
  EXPECT_EQ(view.failures.back().serial, kFailuresPerUser + 4);

  // The first 255 new users fill the table to 256. The 256th evicts user 7, whose newest failure
  // is the oldest, and the 256 one-failure users exceed kFailuresShown.
  for (uint32_t uid = 100; uid < 100 + kFailureUsers; ++uid) Record(uid, 16, kResultNoKey);
  EXPECT_EQ(TakeStatusView(7, false).failures.size(), 0u);  // the stalest user made room
  EXPECT_EQ(TakeStatusView(0, true).failures.size(), kFailuresShown);

  // A sender that makes up kinds cannot grow the counters beyond their bound.
  for (int32_t kind = 1000; kind < 1000 + 3 * static_cast<int32_t>(kRequestCounters); ++kind)
    Record(7, kind, kResultUnknownKind);
  view = TakeStatusView(7, false);
  EXPECT_LE(view.requests.size(), kRequestCounters + 1);
  uint64_t total = 0;
  for (const StatusCounter& c : view.requests) total += c.count;
  // The bounds do not lose counts: 37 + 256 + 192 = 485 requests, each counted once, even though
  // the invented kinds fall under kind 0.
  EXPECT_EQ(total, kFailuresPerUser + 5 + kFailureUsers + 3 * kRequestCounters);
}

QueueCounts FixedCounts() {
  return {4, 3, 2, 1, 5, 0, 0, 0};
}

TEST_F(ServiceStatusTest, QueueCountsComeFromTheRegisteredSource) {
  EXPECT_EQ(TakeStatusView(0, true).queue.dropped, 0u);
  SetQueueCountsSource(FixedCounts);
  const QueueCounts q = TakeStatusView(0, true).queue;
  // Each field gets its own decimal digit, so 4 + 3·10 + 2·100 + 1·1000 + 5·10000 = 51234 shows
  // that every field came through in place.
  EXPECT_EQ(q.waiting + q.dropped * 10 + q.throttled * 100 + q.unread_blocked * 1000 +
                q.undeliverable * 10000,
            51234u);
}

TEST_F(ServiceStatusTest, ProbeSnapshotTakesTheKeyTable) {
  testing::MemoryBus bus;
  testing::KeyTable table;
  bus.AddKey(871439, 2);
  bus.AddKey(900000, 3);
  {
    StaticMutexLock lock(&brix_global_sem);
    RecordProbe(probe_viviro());
  }
  const StatusView view = TakeStatusView(0, false);
  EXPECT_EQ(view.probe, 2);
  EXPECT_EQ(LastProbeResult(), 2);
  ASSERT_EQ(view.keys.size(), 2u);
  EXPECT_EQ(view.keys[0].serial, 871439u);
  EXPECT_FALSE(view.keys[0].newer);
  EXPECT_EQ(view.keys[1].model, 3);
  EXPECT_TRUE(view.keys[1].newer);
  EXPECT_TRUE(view.silent_keys.empty());
}

TEST_F(ServiceStatusTest, ProbeSnapshotNamesTheKeysItPassesOver) {
  testing::MemoryBus bus;
  testing::KeyTable table;
  bus.AddKey(900000, 3);
  testing::MemoryDevice& silent = bus.AddKey(900001, 3);
  silent.identity_bytes = kIdentityTimedOut;
  const double before = static_cast<double>(std::time(nullptr));
  // The second probe must pass over the silent key without asking it again, which
  // identity_requests equal to 1 checks below.
  for (int probe = 0; probe < 2; ++probe) {
    StaticMutexLock lock(&brix_global_sem);
    ::testing::internal::CaptureStdout();  // the line of the pass-over
    RecordProbe(probe_viviro());
    ::testing::internal::GetCapturedStdout();
  }
  // The extra second covers std::time truncating the seconds around the probes.
  const double after = static_cast<double>(std::time(nullptr)) + 1;
  const StatusView view = TakeStatusView(0, false);
  EXPECT_EQ(view.probe, 1);
  ASSERT_EQ(view.keys.size(), 1u);
  ASSERT_EQ(view.silent_keys.size(), 1u);
  EXPECT_EQ(view.silent_keys[0].bus, silent.bus_number);
  EXPECT_EQ(view.silent_keys[0].address, silent.address);
  EXPECT_GE(view.silent_keys[0].until_unix, before + kFirstPassOverMs / 1000);
  EXPECT_LE(view.silent_keys[0].until_unix, after + kFirstPassOverMs / 1000);
  EXPECT_EQ(silent.identity_requests, 1);

  StaticMutexLock lock(&brix_global_sem);
  // Once the silent keys are forgotten, a fresh snapshot must carry none. The key mutex stays held
  // until the test ends.
  ForgetSilentKeys();
  RecordProbe(0);
  EXPECT_TRUE(TakeStatusView(0, false).silent_keys.empty());
}

}  // namespace
}  // namespace korvelin
