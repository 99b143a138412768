// The daemon's output while it serves: diagnostics on standard output and
// the request log on standard error. Posting a line only queues it; one
// writer thread per stream writes the queue out and is the only thread that
// may wait for a reader of the output, so a stalled or vanished reader never
// holds up the main thread or a thread holding the key.
//
// Each queue is bounded (kLogQueueLines lines, kLogQueueBytes bytes); a line
// that finds it full is dropped and counted, and the count follows the lines
// that were written before the gap as one line: "N lines dropped: output not
// read in time". Lines are written whole, a line end added, in the order
// they were posted, several lines per write but never more than PIPE_BUF
// bytes at once, so that they do not mix with other writers of the same
// pipe.
//
// Threading: Post* and FlushLogSinks from any thread. A writer starts with
// the first line posted to its stream, so post only after the process's last
// fork; lines posted before are kept until a writer can be started. The
// queues and writers live until the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace korvelin {

inline constexpr std::size_t kLogQueueLines = 4096;
inline constexpr std::size_t kLogQueueBytes = 1 << 20;

// Queues `line` (without its line end) for standard output.
void PostDiagnostic(std::string line);

// Queues `line` (without its line end) for standard error.
void PostRequestLog(std::string line);

// Waits until every line posted before the call has been written (or
// dropped), at most `limit`. True when nothing is left. For a process about
// to end, so that its last lines are not lost, and for tests.
bool FlushLogSinks(std::chrono::milliseconds limit);

}  // namespace korvelin
