// The daemon's envelope key file. The daemon runs as root and reads the file
// for every enciphered request, so it uses the file only when nobody but
// root and the daemon's own user can have put its content there, and never
// waits on it.
//
// Threading: reentrant; the one shared datum is the time of the last report
// (a LineLimiter).
#pragma once

#include <cstdint>
#include <string>

#include "key/line_limiter.h"
#include "key/request/envelope.h"

namespace korvelin {

// Opens `path` without following a symbolic link and without waiting (a
// FIFO or a device cannot hold the caller up), then checks the open file: a
// regular file, owned by root or by the calling process's effective user,
// writable by no group and no other user, readable by no other user (a group
// may read it, so that a group of client users, or a daemon running as a
// system user, can share the key). The open descriptor, which the caller
// closes, or -1: then `*refused` names the failed check in a few words, or
// is left empty when the file does not exist.
int OpenDaemonEnvelopeKeyFile(const char* path, std::string* refused);

// Loads the daemon's key from `path` through OpenDaemonEnvelopeKeyFile. 0 or
// kEnvelopeNoKey. A missing or refused file is reported on standard output
// (`Envelope key file PATH refused: WHAT`), at most once a minute.
int LoadDaemonEnvelopeKey(const char* path, uint8_t key[kEnvelopeKeySize]);

// The same with the reports' limiter and the time given.
int LoadDaemonEnvelopeKey(const char* path, uint8_t key[kEnvelopeKeySize], LineLimiter* reports,
                          LineLimiter::Clock::time_point now);

}  // namespace korvelin
