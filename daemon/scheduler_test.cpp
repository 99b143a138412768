// The scheduler: turns between users, order within a user, the bound on what
// waits, and the guess throttle passing a user over without holding others.

#include "daemon/scheduler.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvelin {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;
constexpr uid_t kFlooder = 65534;
constexpr KeyTarget kKey{900000, 3};

// body[1] numbers a request, body[2] names key kKey (1) or none (0).
std::unique_ptr<ServiceDatagram> Request(uid_t uid, uint8_t n, bool names_key = false) {
  auto dg = std::make_unique<ServiceDatagram>();
  dg->sender_cred.uid = uid;
  dg->body[1] = n;
  dg->body[2] = names_key ? 1 : 0;
  return dg;
}

bool ReadTarget(const ServiceDatagram& dg, KeyTarget* target) {
  if (dg.body[2] == 0) return false;
  *target = kKey;
  return true;
}

// (uid, number) of the next request.
std::pair<uid_t, int> Take(Scheduler* scheduler) {
  auto dg = scheduler->Next();
  return {dg->sender_cred.uid, dg->body[1]};
}

TEST(SchedulerTest, UsersTakeTurnsAndEachUsersRequestsKeepTheirOrder) {
  Scheduler scheduler(100, ReadTarget);
  for (uint8_t n = 0; n < 5; ++n) scheduler.Submit(Request(kFlooder, n));
  scheduler.Submit(Request(kAlice, 10));
  scheduler.Submit(Request(kAlice, 11));
  scheduler.Submit(Request(kBob, 20));

  using P = std::pair<uid_t, int>;
  const std::vector<P> expected = {P{kFlooder, 0}, P{kAlice, 10},  P{kBob, 20},    P{kFlooder, 1},
                                   P{kAlice, 11},  P{kFlooder, 2}, P{kFlooder, 3}, P{kFlooder, 4}};
  for (const P& p : expected) EXPECT_EQ(Take(&scheduler), p);
  EXPECT_EQ(scheduler.Counts().waiting, 0u);
  EXPECT_EQ(scheduler.Counts().users, 0u);
}

TEST(SchedulerTest, ANewcomerIsServedNextWhateverTheQueueAhead) {
  Scheduler scheduler(1000, ReadTarget);
  for (int n = 0; n < 500; ++n) scheduler.Submit(Request(kFlooder, static_cast<uint8_t>(n)));
  Take(&scheduler);
  scheduler.Submit(Request(kAlice, 7));
  // At most one more of the flooder's before the newcomer's.
  auto first = Take(&scheduler);
  auto second = Take(&scheduler);
  EXPECT_TRUE(first.first == kAlice || second.first == kAlice);
}

TEST(SchedulerTest, AtTheBoundTheBusiestUserLosesItsNewest) {
  Scheduler scheduler(4, ReadTarget);
  std::string report;
  for (uint8_t n = 0; n < 3; ++n) EXPECT_EQ(scheduler.Submit(Request(kFlooder, n)), 0);
  EXPECT_EQ(scheduler.Submit(Request(kAlice, 10)), 0);
  // Full: Alice's next request costs the flooder its newest, and so does
  // the flooder's own.
  EXPECT_EQ(scheduler.Submit(Request(kAlice, 11), &report), 1);
  EXPECT_NE(report.find("1 dropped"), std::string::npos) << report;
  report.clear();
  EXPECT_EQ(scheduler.Submit(Request(kFlooder, 3), &report), 1);
  EXPECT_EQ(report, "") << "reported at most once a minute";

  const auto counts = scheduler.Counts();
  EXPECT_EQ(counts.waiting, 4u);
  EXPECT_EQ(counts.dropped, 2u);
  std::vector<std::pair<uid_t, int>> order;
  for (int i = 0; i < 4; ++i) order.push_back(Take(&scheduler));
  using P = std::pair<uid_t, int>;
  EXPECT_EQ(order, (std::vector<P>{P{kFlooder, 0}, P{kAlice, 10}, P{kFlooder, 1}, P{kAlice, 11}}));
}

TEST(SchedulerTest, AThrottledUserWaitsWhileOthersGoOn) {
  Scheduler scheduler(100, ReadTarget);
  std::string started;
  for (int i = 0; i < GuessThrottle::kFreeFailures; ++i) {
    started = scheduler.Finished(kFlooder, kKey, KeyOutcome::kFailedOnKey);
  }
  EXPECT_NE(started.find("user 65534 to key 900000 (model 3)"), std::string::npos) << started;

  const auto submitted = std::chrono::steady_clock::now();
  scheduler.Submit(Request(kFlooder, 1, /*names_key=*/true));
  scheduler.Submit(Request(kAlice, 2, /*names_key=*/true));
  EXPECT_EQ(Take(&scheduler).first, kAlice);
  EXPECT_LT(std::chrono::steady_clock::now() - submitted, 500ms);
  EXPECT_EQ(Take(&scheduler).first, kFlooder);
  EXPECT_GE(std::chrono::steady_clock::now() - submitted, 900ms);
  EXPECT_EQ(scheduler.Counts().throttled, 1u);
}

// The scheduler the reader below asks for its counts while it reads.
Scheduler* reading_scheduler = nullptr;
std::future<SchedulerCounts> counts_during_read;
bool counts_answered_during_read = false;

bool ReadTargetWhileAskingCounts(const ServiceDatagram& dg, KeyTarget* target) {
  // Another thread asks, with a deadline, so that a reader run under the
  // scheduler's mutex fails the test instead of hanging it (the asking
  // thread is joined by the test, once the mutex is free again).
  counts_during_read = std::async(std::launch::async, [] { return reading_scheduler->Counts(); });
  counts_answered_during_read = counts_during_read.wait_for(2s) == std::future_status::ready;
  return ReadTarget(dg, target);
}

TEST(SchedulerTest, AThrottledUsersKeyIsReadWithoutTheSchedulerHeld) {
  Scheduler scheduler(100, ReadTargetWhileAskingCounts);
  reading_scheduler = &scheduler;
  for (int i = 0; i < GuessThrottle::kFreeFailures; ++i) {
    scheduler.Finished(kFlooder, kKey, KeyOutcome::kFailedOnKey);
  }
  scheduler.Submit(Request(kFlooder, 1, /*names_key=*/true));
  scheduler.Submit(Request(kAlice, 2));
  // The throttled user's request was read, held back, and the other's runs.
  EXPECT_EQ(Take(&scheduler).first, kAlice);
  EXPECT_TRUE(counts_answered_during_read);
  ASSERT_TRUE(counts_during_read.valid());
  counts_during_read.get();
  EXPECT_EQ(scheduler.Counts().throttled, 1u);
  scheduler.Stop();
  reading_scheduler = nullptr;
}

TEST(SchedulerTest, NextWaitsForASubmitAndStopEndsIt) {
  Scheduler scheduler(10, ReadTarget);
  std::thread submitter([&] {
    std::this_thread::sleep_for(50ms);
    scheduler.Submit(Request(kAlice, 1));
  });
  EXPECT_EQ(Take(&scheduler).first, kAlice);
  submitter.join();

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    scheduler.Stop();
  });
  EXPECT_EQ(scheduler.Next(), nullptr);
  stopper.join();
}

}  // namespace
}  // namespace korvelin
