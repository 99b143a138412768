/*
 * Decides whether standard error is the journal's stream, and if so opens a non-blocking datagram
 * socket connected to the journal's native socket; then sends each request as one entry of
 * "NAME=value" lines. InitJournalLog must run first, since it alone sets journal_fd, which
 * JournalLogOn and JournalRequest read. Until it succeeds, JournalRequest returns -1 without
 * building anything. JournalEntry only builds text, so it can be checked without a journal.
 */
#include "daemon/journal_log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "key/failure_causes.h"
#include "key/wire.h"

namespace korvelin {
namespace {

// sizeof counts the terminating NUL, so the memcpy into sun_path copies a terminated path.
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";
// Informational, as a log line of the daemon.
constexpr int kPriorityInfo = 6;

// -1 means the journal is off; only a successful InitJournalLog changes it.
int journal_fd = -1;  // written once at start-up

// Appends one field as name, '=', value and a line end, the plain form of the native protocol.
void Add(std::string* entry, const char* name, const std::string& value) {
  *entry += name;
  *entry += '=';
  *entry += value;
  *entry += '\n';
}

}  // namespace

bool StreamNamesFd(const char* stream, int fd) {
  if (stream == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  int used = 0;
  // %n stores how many characters were consumed and is not counted in the return, so "8:12" passes
  // while "8:12x" scans two values but leaves used at 'x', and "8" scans only one.
  if (std::sscanf(stream, "%ju:%ju%n", &device, &inode, &used) != 2 || stream[used] != '\0')
    return false;
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  return info.st_dev == device && info.st_ino == inode;
}

bool InitJournalLog() {
  // An unset variable gives nullptr, which StreamNamesFd refuses, so no socket is opened.
  if (!StreamNamesFd(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) return false;
  // Non-blocking so that a full journal fails a send at once instead of holding up the thread;
  // close-on-exec so children do not inherit it.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kJournalSocket, sizeof kJournalSocket);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Closing on failure leaves no stray descriptor, and journal_fd stays -1.
    close(fd);
    return false;
  }
  journal_fd = fd;
  return true;
}

bool JournalLogOn() {
  return journal_fd >= 0;
}

std::string JournalEntry(const std::string& line, const ServiceDatagram& dg, int32_t kind,
                         const DispatchReport* report, int stage, int64_t elapsed_us) {
  std::string entry;
  Add(&entry, "MESSAGE", line);
  Add(&entry, "PRIORITY", std::to_string(kPriorityInfo));
  Add(&entry, "SYSLOG_IDENTIFIER", "ziravudoz");
  Add(&entry, "KORVELIN_UID", std::to_string(dg.sender_cred.uid));
  Add(&entry, "KORVELIN_KIND", std::to_string(kind));
  // Serial, model and operation appear only for a request that was decoded.
  if (report != nullptr && report->decoded) {
    Add(&entry, "KORVELIN_SERIAL", std::to_string(report->serial));
    Add(&entry, "KORVELIN_MODEL", std::to_string(report->model));
    Add(&entry, "KORVELIN_OP", std::to_string(report->op_code));
  }
  // The first four body bytes, little-endian, read as signed: a stored all-ones value shows as -1.
  Add(&entry, "KORVELIN_RESULT", std::to_string(static_cast<int32_t>(LoadLe32(dg.body))));
  // A stage FindFailureCause does not know, such as kStageNone in the tests, adds no cause.
  if (const FailureCause* cause = FindFailureCause(stage); cause != nullptr)
    Add(&entry, "KORVELIN_CAUSE", cause->id);
  // The rule is written even when empty, which marks a refusal with no matching rule.
  if (report != nullptr && report->denied) Add(&entry, "KORVELIN_RULE", report->denied_by);
  Add(&entry, "KORVELIN_US", std::to_string(elapsed_us));
  return entry;
}

int JournalRequest(const std::string& line, const ServiceDatagram& dg, int32_t kind,
                   const DispatchReport* report, int stage, int64_t elapsed_us) {
  if (journal_fd < 0) return -1;
  const std::string entry = JournalEntry(line, dg, kind, report, stage, elapsed_us);
  // MSG_NOSIGNAL keeps a closed journal from raising SIGPIPE.
  const ssize_t sent = send(journal_fd, entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // A short send counts as failure, like an error, so the caller writes the line to standard error
  // instead.
  return sent == static_cast<ssize_t>(entry.size()) ? 0 : -1;
}

}  // namespace korvelin
