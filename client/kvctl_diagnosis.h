// kvctl's texts for the failures an administrator can act on: no daemon at
// the socket, an envelope key file that cannot be used, a timeout. Each names
// what was found and the next step.
//
// Threading: reentrant; the socket path is examined with lstat.
#pragma once

#include <string>

namespace korvelin::kvctl {

// Why nothing answers at `socket_path` (no such path, not a socket, or a
// socket nobody is bound to) and how to start the daemon; `from_environment`
// when the path came from KORVELIN_DAEMON rather than --socket or the
// default.
std::string NotRunningText(const std::string& socket_path, bool from_environment = false);

// Why the key file at `path` cannot be used, from the errno that the library
// left with KORVELIN_E_KEY_FILE, and what to do about it.
std::string KeyFileText(const std::string& path, int error_number);

// The timeout failure with the timeout used.
std::string TimeoutText(int timeout_ms);

}  // namespace korvelin::kvctl
