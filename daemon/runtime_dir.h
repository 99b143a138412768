// The runtime directory that holds the request socket. Whoever may write to
// it may replace the socket and read or forge every client's requests, so the
// daemon uses it only when nobody but root and the daemon's own user can.
#pragma once

#include <string>

namespace korvelin {

// Creates `path` with mode 0755 when it is missing, then checks what is
// there without following a symbolic link: a directory, owned by root or by
// the calling process's effective user, writable by no group and no other
// user. Empty when the directory may be used, otherwise what is wrong with
// it, in a few words.
std::string PrepareRuntimeDirectory(const char* path);

}  // namespace korvelin
