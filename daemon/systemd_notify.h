// The service manager's notification protocol, for a daemon started by
// systemd with Type=notify: one datagram of "NAME=value" lines to the socket
// that NOTIFY_SOCKET names (a path, or an abstract name after "@").
//
// Written here rather than taken from libsystemd: the protocol is one
// documented datagram, the daemon then needs no library that a start
// without systemd never uses, and every send is made without waiting, so a
// stuck manager can never hold up the main loop.
//
// Threading: InitNotify runs once at start-up before other threads exist;
// NotifyTick runs on the main thread only; Notify may run on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace korvelin {

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once. True when the
// daemon was started with a notification socket (it then stays in the
// foreground).
bool InitNotify();

// Whether InitNotify found a notification socket.
bool NotifyOn();

// The watchdog interval asked for (microseconds), 0 when none is asked for
// this process.
int64_t WatchdogIntervalUs();

// Sends `message` (lines "NAME=value" separated by line ends) to the
// notification socket without waiting. 0, or -1 when it is off or the send
// failed.
int Notify(const std::string& message);

// Sends `message` to the socket at `address` ("@name" for an abstract
// name). 0 or -1 with errno set.
int NotifyTo(const char* address, const std::string& message);

// Main loop: sends WATCHDOG=1 once half the interval has passed since the
// last one, and STATUS= when the last probe's key count changed since the
// last one sent. Does nothing when notification is off.
void NotifyTick();

// The STATUS= line for a probe result (number of keys, or negative).
std::string StatusLine(int probe_result);

}  // namespace korvelin
