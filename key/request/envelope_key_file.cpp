#include "key/request/envelope_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "key/diagnostic.h"

namespace korvelin {
namespace {

constexpr auto kReportInterval = std::chrono::minutes(1);

// A refused key file fails every enciphered request; one line a minute says
// why without flooding the output.
void ReportRefused(const char* path, const std::string& refused) {
  static std::atomic<int64_t> last_report{INT64_MIN};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_report.load();
  const int64_t interval = std::chrono::seconds(kReportInterval).count();
  if (last != INT64_MIN && now - last < interval) return;
  if (!last_report.compare_exchange_strong(last, now)) return;  // another thread reports
  KeyDiagnostic(std::string("Envelope key file ") + path + " refused: " + refused);
}

}  // namespace

int OpenDaemonEnvelopeKeyFile(const char* path, std::string* refused) {
  refused->clear();
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      *refused = "is a symbolic link";
    } else if (errno != ENOENT) {
      *refused = std::string("cannot be opened: ") + std::strerror(errno);
    }
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *refused = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *refused = "is not a regular file";
  } else if (info.st_uid != 0 && info.st_uid != geteuid()) {
    *refused =
        "is owned by user " + std::to_string(info.st_uid) + ", neither root nor the daemon's user";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *refused = "is writable by other users";
  } else if ((info.st_mode & S_IROTH) != 0) {
    *refused = "is readable by every user";
  }
  if (!refused->empty()) {
    close(fd);
    return -1;
  }
  return fd;
}

int LoadDaemonEnvelopeKey(const char* path, uint8_t key[kEnvelopeKeySize]) {
  std::string refused;
  const int fd = OpenDaemonEnvelopeKeyFile(path, &refused);
  if (fd < 0) {
    if (!refused.empty()) ReportRefused(path, refused);
    return kEnvelopeNoKey;
  }
  const int result = ReadEnvelopeKey(fd, key);
  close(fd);
  return result;
}

}  // namespace korvelin
