// Waiting on the client's sockets against a deadline, and the library's
// result for a failed connect. Shared by the request exchange and the status
// query.
//
// Threading: reentrant.
#pragma once

#include <cstdint>

namespace korvelin::client {

// CLOCK_MONOTONIC in microseconds.
int64_t NowUs();

// The deadline `timeout_ms` milliseconds from now, in microseconds; -1
// (none) for a negative timeout.
int64_t DeadlineAfter(int timeout_ms);

// Waits for `events` (poll's) on `fd` until `deadline` (microseconds, -1
// none): KORVELIN_OK when ready, KORVELIN_E_TIMEOUT, or KORVELIN_E_SYSTEM.
int WaitFor(int fd, short events, int64_t deadline);

// The result for a connect that failed with `error`: no daemon, no
// permission, or a system failure.
int ConnectError(int error);

}  // namespace korvelin::client
