/*
 * Gives the client a monotonic microsecond clock, absolute deadlines built from it, a poll wait
 * that honours such a deadline through signal interruptions, and a mapping from connect's errno to
 * the library's results. A caller takes one deadline with DeadlineAfter and passes it to every
 * WaitFor of an exchange, so all its waits share a single time budget.
 */
#include "client/socket_wait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

#include "client/korvelin.h"

namespace korvelin::client {
namespace {

// Milliseconds left until `deadline` for poll(), rounded up so that a wait
// never ends before the deadline; -1 without a deadline.
int Remaining(int64_t deadline) {
  if (deadline < 0) return -1;
  const int64_t left = deadline - NowUs();
  // Example: 1500 µs left gives 2 ms, never 1; a deadline already passed gives 0, so poll only
  // checks readiness once.
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

}  // namespace

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t DeadlineAfter(int timeout_ms) {
  return timeout_ms < 0 ? -1 : NowUs() + static_cast<int64_t>(timeout_ms) * 1000;
}

int WaitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, Remaining(deadline));
    if (n > 0) return KORVELIN_OK;
    if (n == 0) return KORVELIN_E_TIMEOUT;
    // After an interrupting signal the loop waits again with the time recomputed from the same
    // deadline, so restarts never extend the total wait.
    if (errno != EINTR) return KORVELIN_E_SYSTEM;
  }
}

int ConnectError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
      return KORVELIN_E_NO_DAEMON;
    case EACCES:
    case EPERM:
      return KORVELIN_E_PERMISSION;
    default:
      return KORVELIN_E_SYSTEM;
  }
}

}  // namespace korvelin::client
