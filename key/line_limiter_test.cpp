// The line limiter: one turn per interval from the first on, and of threads
// that ask at the same moment only one gets it.

#include "key/line_limiter.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvelin {
namespace {

using Clock = LineLimiter::Clock;

Clock::time_point At(int seconds) {
  return Clock::time_point(std::chrono::seconds(seconds));
}

TEST(LineLimiterTest, OneTurnPerInterval) {
  struct Ask {
    int at;
    bool granted;
  };
  // A steady clock may start near zero: the very first ask is granted
  // whatever the time.
  LineLimiter limiter(std::chrono::minutes(1));
  for (const Ask& ask : {Ask{0, true}, Ask{1, false}, Ask{59, false}, Ask{60, true}, Ask{61, false},
                         Ask{200, true}, Ask{259, false}, Ask{260, true}}) {
    EXPECT_EQ(limiter.Take(At(ask.at)), ask.granted) << "at " << ask.at;
  }
}

TEST(LineLimiterTest, OfThreadsAskingAtOnceOneGetsTheTurn) {
  LineLimiter limiter(std::chrono::minutes(1));
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (limiter.Take(At(1000))) ++granted;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 1);
}

}  // namespace
}  // namespace korvelin
