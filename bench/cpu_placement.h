// Placement of the benchmark's processes on the machine's processors.
//
// The round trips of the keyless figures are a few tens of microseconds, and
// whether the two ends of one sit on the same processor or on two changes them
// by half. The scheduler places the echo server and the daemon independently,
// so unpinned runs compare the daemon against a floor measured under another
// placement. Pinning the client to one processor and both servers to another
// gives every keyless target the same cross-processor round trip.
#pragma once

#include <sys/types.h>

#include <vector>

namespace korvelin::bench {

// Pins this process to processor 0 and every thread of each of `servers` to
// processor 1. False (and nothing changed) on a machine with fewer than two
// processors.
bool PinForRoundTrips(const std::vector<pid_t>& servers);

// Lets this process and every thread of `servers` run on any processor again.
void UnpinAll(const std::vector<pid_t>& servers);

}  // namespace korvelin::bench
