// The guess throttle: when it starts, how its delay grows, what ends it, and
// that it holds only the user and key that failed.

#include "daemon/guess_throttle.h"

#include <gtest/gtest.h>

namespace korvelin {
namespace {

using namespace std::chrono_literals;
using Clock = GuessThrottle::Clock;

constexpr uid_t kGuesser = 65534;
constexpr uid_t kOther = 0;
constexpr KeyTarget kKey{900000, 3};
constexpr KeyTarget kOtherKey{900001, 3};

class GuessThrottleTest : public testing::Test {
 protected:
  // Fails `n` times, 100 ms apart; true when one of them started throttling.
  bool Fail(int n, KeyTarget key = kKey, uid_t uid = kGuesser) {
    bool started = false;
    for (int i = 0; i < n; ++i) {
      now_ += 100ms;
      started |= throttle_.Record(uid, key, KeyOutcome::kFailedOnKey, now_);
    }
    return started;
  }
  Clock::duration Wait(KeyTarget key = kKey, uid_t uid = kGuesser) {
    return throttle_.ReadyAt(uid, key, now_) - now_;
  }

  GuessThrottle throttle_;
  Clock::time_point now_ = Clock::time_point{} + 1h;
};

TEST_F(GuessThrottleTest, FifthFailureWithinAMinuteStartsOneSecondThatDoublesToAMinute) {
  EXPECT_FALSE(Fail(4));
  EXPECT_EQ(Wait(), 0s);
  EXPECT_TRUE(Fail(1));
  EXPECT_EQ(Wait(), 1s);
  // Each further failure doubles the wait after it, up to a minute.
  for (auto expected : {2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    now_ += Wait();
    EXPECT_FALSE(Fail(1)) << "throttling is announced once";
    EXPECT_EQ(Wait(), expected);
  }
  EXPECT_EQ(throttle_.ThrottledPairs(now_), 1u);
}

TEST_F(GuessThrottleTest, HoldsOnlyThatUserAndThatKey) {
  Fail(5);
  EXPECT_GT(Wait(), 0s);
  EXPECT_EQ(Wait(kOtherKey), 0s);
  EXPECT_EQ(Wait(kKey, kOther), 0s);
  EXPECT_TRUE(throttle_.Watches(kGuesser));
  EXPECT_FALSE(throttle_.Watches(kOther));
}

TEST_F(GuessThrottleTest, SuccessOrAQuietMinuteEndsIt) {
  Fail(5);
  now_ += 1s;
  throttle_.Record(kGuesser, kKey, KeyOutcome::kSucceeded, now_);
  EXPECT_EQ(Wait(), 0s);
  EXPECT_FALSE(throttle_.Watches(kGuesser));
  EXPECT_FALSE(Fail(4)) << "a success starts the count again";

  Fail(1);
  now_ += 61s;
  EXPECT_EQ(Wait(), 0s);
  EXPECT_FALSE(throttle_.Watches(kGuesser));
}

TEST_F(GuessThrottleTest, FailuresSpreadOverMoreThanAMinuteAndUncountedOutcomesDoNotThrottle) {
  for (int i = 0; i < 10; ++i) {
    now_ += 15s;
    EXPECT_FALSE(throttle_.Record(kGuesser, kKey, KeyOutcome::kFailedOnKey, now_)) << i;
  }
  GuessThrottle fresh;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(fresh.Record(kGuesser, kKey, KeyOutcome::kNotCounted, now_));
  }
  EXPECT_FALSE(fresh.Watches(kGuesser));
}

}  // namespace
}  // namespace korvelin
