// The starting command learns how the detached start went: the status the
// daemon reports, without waiting for it to end, or a failure when it ends
// without a word, also past an intermediate process that leaves at once.

#include "daemon/start_report.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace korvelin {
namespace {

// Long enough that a starter waiting for the daemon to end would fail the
// time limit below.
constexpr unsigned kLingerSeconds = 20;

struct Outcome {
  int status;
  double seconds;
};

// Runs `daemon` in a child process (in a process group of its own, so that
// what it forks can be ended too) and waits for its report as the starting
// command does.
Outcome Start(const std::function<void()>& daemon) {
  EXPECT_EQ(OpenStartReport(), 0);
  const auto began = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    daemon();
    _exit(0);
  }
  const int status = AwaitStartReport();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return {status, took.count()};
}

// What a forked daemon does before its first fork returns, as daemon_start
// does: the parent leaves at once, the child goes on with `then`.
std::function<void()> DetachedAgain(std::function<void()> then) {
  return [then] {
    if (fork() != 0) _exit(0);
    usleep(200 * 1000);  // the intermediate process is gone by now
    then();
  };
}

TEST(StartReport, StarterEndsWithTheDaemonsWordOrFailsWithoutOne) {
  const auto ready = [] {
    SendStartReport(0);
    sleep(kLingerSeconds);
  };
  const auto refused = [] {
    SendStartReport(kStartFailed);
    sleep(kLingerSeconds);
  };
  const auto silent_exit = [] { _exit(0); };
  const auto killed = [] { raise(SIGKILL); };
  struct Case {
    const char* name;
    std::function<void()> daemon;
    int status;
  };
  const Case cases[] = {
      {"ready, serving on", ready, 0},
      {"refused, not yet ended", refused, kStartFailed},
      {"ended with status 0 but no word", silent_exit, kStartFailed},
      {"killed before its word", killed, kStartFailed},
      {"ready after a second fork", DetachedAgain(ready), 0},
      {"refused after a second fork", DetachedAgain(refused), kStartFailed},
      {"ended without a word after a second fork", DetachedAgain(silent_exit), kStartFailed},
  };
  for (const Case& c : cases) {
    const Outcome got = Start(c.daemon);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_LT(got.seconds, kLingerSeconds / 2.0) << c.name << ": waited for the daemon to end";
  }
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Nothing of the daemon may keep a write end open once it has reported: the
// threads it starts afterwards share its descriptors.
TEST(StartReport, TheReportClosesThePipeAndIsSentOnce) {
  const int before = OpenDescriptors();
  ASSERT_EQ(OpenStartReport(), 0);
  EXPECT_EQ(OpenDescriptors(), before + 2);
  SendStartReport(0);
  EXPECT_EQ(OpenDescriptors(), before);
  SendStartReport(kStartFailed);  // no pipe left: nothing to do
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(AwaitStartReport(), kStartFailed);
}

}  // namespace
}  // namespace korvelin
