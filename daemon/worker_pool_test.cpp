// The worker pool: its bound on threads and on datagrams in flight, the order
// in which it hands datagrams out, idle workers ending, and a pool that cannot
// make a thread. The arrival order of the key mutex on top of it.

#include "daemon/worker_pool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/arrival_order.h"
#include "daemon/captured_stdout.h"

namespace korvelin {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ServiceDatagram> Numbered(uint8_t n) {
  auto dg = std::make_unique<ServiceDatagram>();
  dg->body[0] = n;
  return dg;
}

// A gate that holds every handler until opened.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerPoolTest, StopsTakingDatagramsAtTheBoundUntilOneIsServed) {
  constexpr std::size_t kBound = 4;
  Gate gate;
  std::atomic<int> served{0};
  {
    WorkerPool pool(kBound, [&](std::unique_ptr<ServiceDatagram>, uint64_t) {
      gate.Pass();
      ++served;
    });
    for (uint8_t i = 0; i < kBound; ++i) {
      ASSERT_TRUE(pool.WaitForRoom(1s));
      ASSERT_EQ(pool.Submit(Numbered(i)), 0);
    }
    ASSERT_TRUE(gate.WaitForWaiting(kBound));
    EXPECT_EQ(pool.Workers(), kBound);
    EXPECT_FALSE(pool.WaitForRoom(50ms)) << "room beyond the bound";

    gate.Open();
    EXPECT_TRUE(pool.WaitForRoom(5s));
    EXPECT_LE(pool.Workers(), kBound);
  }
  EXPECT_EQ(served, static_cast<int>(kBound));
}

// Turns follow the order of Submit, whichever worker takes the datagram.
TEST(WorkerPoolTest, TurnsFollowTheOrderOfSubmission) {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint8_t>> seen;
  {
    WorkerPool pool(8, [&](std::unique_ptr<ServiceDatagram> dg, uint64_t turn) {
      std::lock_guard lock(mutex);
      seen.emplace_back(turn, dg->body[0]);
    });
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(pool.WaitForRoom(5s));
      ASSERT_EQ(pool.Submit(Numbered(static_cast<uint8_t>(i))), 0);
    }
  }
  ASSERT_EQ(seen.size(), 200u);
  for (const auto& [turn, number] : seen) EXPECT_EQ(number, static_cast<uint8_t>(turn));
}

TEST(WorkerPoolTest, IdleWorkersEndButOneStaysReady) {
  Gate gate;
  WorkerPool pool(
      6, [&](std::unique_ptr<ServiceDatagram>, uint64_t) { gate.Pass(); }, pthread_create, 50ms);
  for (uint8_t i = 0; i < 6; ++i) ASSERT_EQ(pool.Submit(Numbered(i)), 0);
  ASSERT_TRUE(gate.WaitForWaiting(6));
  EXPECT_EQ(pool.Workers(), 6u);
  gate.Open();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.Workers() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.Workers(), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.Workers(), 1u);
}

int RefuseThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  return EAGAIN;
}

// No worker at all: the request is reported and dropped, its datagram freed
// (the leak checker of the sanitizer build fails this test otherwise).
TEST(WorkerPoolTest, NoThreadReportsAndDropsTheDatagram) {
  bool ran = false;
  WorkerPool pool(
      4, [&](std::unique_ptr<ServiceDatagram>, uint64_t) { ran = true; }, RefuseThread);
  CapturedStdout output;
  EXPECT_EQ(pool.Submit(Numbered(1)), EAGAIN);
  EXPECT_EQ(output.Text(),
            "<Main thread> Cannot start a worker thread, request dropped: Resource temporarily "
            "unavailable \n");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(pool.WaitForRoom(0ms)) << "the dropped datagram still counts as in flight";
}

// Workers started in one order and released in another still obtain the
// resource in the order of their turns.
TEST(ArrivalOrderTest, TurnsAreServedInOrder) {
  constexpr int kTurns = 16;
  ArrivalOrder order(kTurns);
  std::mutex mutex;
  std::vector<int> served;
  std::vector<std::thread> threads;
  for (int turn = kTurns - 1; turn >= 0; --turn) {
    threads.emplace_back([&, turn] {
      order.Wait(static_cast<uint64_t>(turn));
      {
        std::lock_guard lock(mutex);
        served.push_back(turn);
      }
      order.End();
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> expected(kTurns);
  for (int i = 0; i < kTurns; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(served, expected);
}

}  // namespace
}  // namespace korvelin
