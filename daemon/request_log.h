// The optional request log: one line per request on standard error, after
// its reply, for administrators diagnosing what the daemon does. On only when
// the daemon starts with KORVELIN_LOG=requests in its environment.
//
// A line names the sender (user and process id, as the kernel passed them),
// the request kind, the key and operation the request names, the result
// sent, for a failure its stage code and cause (key/failure_causes.h), the
// keys found and the result of the operation on each key tried, and the time
// from receipt to reply. Under the journal (daemon/journal_log.h) the line
// goes as a journal entry with the request's fields instead. It never carries a password, data
// bytes or key material.
//
// Threading: LogRequest may be called from any thread; it only queues the
// line for the log writer (daemon/log_sink.h), so lines of concurrent
// requests do not mix and a stalled reader of standard error holds up
// nobody.
#pragma once

#include <cstdint>
#include <string>

#include "key/viviro.h"

namespace korvelin {

// Reads KORVELIN_LOG once; true when it asks for the request log. Call at
// start-up, before any other thread exists.
bool InitRequestLog();

// Whether InitRequestLog turned the log on.
bool RequestLogOn();

// The line for `dg`, a request of `kind` whose reply (result in body bytes
// 0..3) left at `replied_us`; `report` is null for a request that needed no
// key. Without a line end.
std::string RequestLogLine(const ServiceDatagram& dg, int32_t kind, const DispatchReport* report,
                           int64_t replied_us);

// Queues the line for standard error when the log is on. Past
// 50 requests of one user in a second, the further lines of
// that second are left out and counted; the count follows with the user's
// next line, or from FlushRequestLogSummaries.
void LogRequest(const ServiceDatagram& dg, int32_t kind, const DispatchReport* report);

// Writes the counts of left-out lines of users that have fallen quiet. The
// main loop calls it about once a second.
void FlushRequestLogSummaries();

// CLOCK_MONOTONIC in microseconds.
int64_t MonotonicMicros();

}  // namespace korvelin
