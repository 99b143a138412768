/*
 * Sends service-manager notifications from state that InitNotify fills once from the environment
 * and that Notify and NotifyTick then only read. An empty socket name turns everything off, and
 * the watchdog interval is then forced to 0 as well. NotifyTick paces the watchdog pings and sends
 * a status line only when the probe result changes. It updates its bookkeeping only after a send
 * succeeds, so a failed ping or status is retried on the next tick.
 */
#include "daemon/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/request_log.h"
#include "daemon/service_status.h"

namespace korvelin {
namespace {

// Empty means notification is off; each sender checks this before doing anything.
std::string notify_socket;
int64_t watchdog_us = 0;
// Changed only after a successful send, as are status_sent and last_status_probe below.
int64_t last_watchdog_us = 0;
int last_status_probe = 0;
bool status_sent = false;

// Returns 0 for anything that is not a plain positive decimal: null, empty, "-5", "30s" or an
// overflowing value. For example, "20000000" gives 20000000, so 0 can stand for "none asked".
int64_t ParseDecimal(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) return 0;
  return value;
}

}  // namespace

bool InitNotify() {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  notify_socket = socket_name != nullptr ? socket_name : "";
  watchdog_us = ParseDecimal(std::getenv("WATCHDOG_USEC"));
  // A watchdog meant for another process (a parent that passed its
  // environment on) is not ours.
  const int64_t pid = ParseDecimal(std::getenv("WATCHDOG_PID"));
  if (pid != 0 && pid != getpid()) watchdog_us = 0;
  // With no socket a ping could never be sent, so no interval is reported either.
  if (notify_socket.empty()) watchdog_us = 0;
  return !notify_socket.empty();
}

bool NotifyOn() {
  return !notify_socket.empty();
}

int64_t WatchdogIntervalUs() {
  return watchdog_us;
}

int NotifyTo(const char* address, const std::string& message) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(address);
  // Accepts 2 to 107 bytes starting with '/' or '@'; "" and "@" alone get EINVAL.
  if (length < 2 || length >= sizeof to.sun_path || (address[0] != '/' && address[0] != '@')) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(to.sun_path, address, length);
  if (address[0] == '@') to.sun_path[0] = '\0';  // abstract: the name is not terminated
  // The length counts only the name bytes and no terminator, because an abstract name is exactly
  // these bytes. For "@x" this gives offsetof(sun_path) plus 2.
  const auto to_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to), to_length);
  // The sendto error is kept across close. A short send also counts as a failure.
  const int error = errno;
  close(fd);
  errno = error;
  return sent == static_cast<ssize_t>(message.size()) ? 0 : -1;
}

int Notify(const std::string& message) {
  if (notify_socket.empty()) return -1;
  return NotifyTo(notify_socket.c_str(), message);
}

std::string StatusLine(int probe_result) {
  if (probe_result < 0)
    return "STATUS=serving; USB cannot be listed (" + std::to_string(probe_result) + ")";
  return "STATUS=serving " + std::to_string(probe_result) + (probe_result == 1 ? " key" : " keys");
}

void NotifyTick() {
  if (notify_socket.empty()) return;
  const int64_t now = MonotonicMicros();
  // Pings at half the interval: with WATCHDOG_USEC=20000000, a ping goes out once at least 10 s
  // have passed since the last successful one.
  if (watchdog_us > 0 && now - last_watchdog_us >= watchdog_us / 2) {
    if (Notify("WATCHDOG=1") == 0) last_watchdog_us = now;
  }
  const int probe = LastProbeResult();
  // status_sent forces the first line out even when the probe equals the initial 0.
  if (!status_sent || probe != last_status_probe) {
    if (Notify(StatusLine(probe)) == 0) {
      status_sent = true;
      last_status_probe = probe;
    }
  }
}

}  // namespace korvelin
