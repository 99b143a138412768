/*
 * Opens and vets the daemon's envelope key file, then reads the key from it.
 * OpenDaemonEnvelopeKeyFile does the open and every check, leaving a short reason in `refused`
 * when it gives -1. LoadDaemonEnvelopeKey turns that -1 into kEnvelopeNoKey, reports it through a
 * LineLimiter, and otherwise hands the descriptor to ReadEnvelopeKey. The two-argument load shares
 * one function-static limiter across every call.
 */
#include "key/request/envelope_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "key/diagnostic.h"
#include "key/trusted_file.h"

namespace korvelin {

int OpenDaemonEnvelopeKeyFile(const char* path, std::string* refused) {
  refused->clear();
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is how O_NOFOLLOW refuses a final symbolic link; ENOENT leaves `refused` empty, so
    // callers can tell a missing file from a refused one.
    if (errno == ELOOP) {
      *refused = "is a symbolic link";
    } else if (errno != ENOENT) {
      *refused = std::string("cannot be opened: ") + std::strerror(errno);
    }
    return -1;
  }
  struct stat info {};
  // The checks read the open descriptor, so they describe the very file that will be read, not
  // whatever the path names later.
  if (fstat(fd, &info) != 0) {
    *refused = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *refused = "is not a regular file";
  } else if (const int trust = CheckTrustedFile(info, geteuid()); trust == kTrustedWrongOwner) {
    *refused =
        "is owned by user " + std::to_string(info.st_uid) + ", neither root nor the daemon's user";
  } else if (trust == kTrustedOthersMayWrite) {
    *refused = "is writable by other users";
  } else if ((info.st_mode & S_IROTH) != 0) {
    *refused = "is readable by every user";
  }
  // A non-empty `refused` means some check failed; the descriptor is closed here, so on -1 the
  // caller never owns one.
  if (!refused->empty()) {
    close(fd);
    return -1;
  }
  return fd;
}

int LoadDaemonEnvelopeKey(const char* path, uint8_t key[kEnvelopeKeySize]) {
  // A file that cannot be used fails every enciphered request; one line a
  // minute says why without flooding the output.
  static LineLimiter reports(std::chrono::minutes(1));
  return LoadDaemonEnvelopeKey(path, key, &reports, LineLimiter::Clock::now());
}

int LoadDaemonEnvelopeKey(const char* path, uint8_t key[kEnvelopeKeySize], LineLimiter* reports,
                          LineLimiter::Clock::time_point now) {
  std::string refused;
  const int fd = OpenDaemonEnvelopeKeyFile(path, &refused);
  if (fd < 0) {
    // A package installed without its key file, or one removed by hand,
    // would otherwise leave the administrator only the clients' 20022.
    if (refused.empty()) {
      // Only the missing-file case reaches here with an empty reason, so it gets its own advice.
      refused = "does not exist; make one with 'kvctl keyfile new --group korvelin' (as root)";
    }
    if (reports->Take(now)) {
      KeyDiagnostic(std::string("Envelope key file ") + path + " refused: " + refused);
    }
    return kEnvelopeNoKey;
  }
  // ReadEnvelopeKey's result is passed on unchanged, and the descriptor is closed whatever it
  // returns.
  const int result = ReadEnvelopeKey(fd, key);
  close(fd);
  return result;
}

}  // namespace korvelin
