// How a detached start tells the command that started it whether the daemon
// serves. A pipe is made before the first fork; the starting process keeps
// only its read end and waits on it, the final daemon process alone keeps
// the write end. The daemon writes one byte, the start's exit status (0 once
// its sockets are bound, the status it ends with when the start fails), and
// closes the pipe. A daemon that ends before it has written closes its end
// by ending: the starter reads end of file and reports a failed start.
//
// Threading: start-up only, in the one start-up thread. Close-on-exec keeps
// the pipe from programs the daemon might run, not from its own threads: the
// report closes both ends, so nothing of it stays open for the daemon's life.
#pragma once

namespace korvelin {

// The exit status of a start that fails, also when the daemon ended without
// a word.
inline constexpr int kStartFailed = 255;

// Makes the pipe, close-on-exec. 0, or -1 with errno set.
int OpenStartReport();

// In the starting process, right after the first fork: drops its copy of the
// write end and waits until the daemon reports or every write end is gone.
// The status the starting command ends with.
int AwaitStartReport();

// In the daemon: writes `status` (0..255) for the starter and closes the
// pipe. Does nothing when no starter waits (a start under a service manager)
// or once the report has been sent.
void SendStartReport(int status);

}  // namespace korvelin
