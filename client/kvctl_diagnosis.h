// kvctl's texts for the failures an administrator can act on: no daemon at
// the socket, an envelope key file that cannot be used, a timeout. Each names
// what was found and the next step.
//
// Threading: reentrant; the socket path is examined with lstat.
#pragma once

#include <string>

namespace korvelin::kvctl {

// Whether systemd is this machine's init: it makes `marker` at boot (the
// test that sd_booted makes).
bool SystemdRuns(const char* marker = "/run/systemd/system");

// Why nothing answers at `socket_path` (no such path, not a socket, or a
// socket nobody is bound to) and how to start the daemon: through systemd
// where it runs, by hand as root elsewhere (a container, say), where the
// daemon's messages go to its standard output and nothing keeps them.
// `from_environment` when the path came from KORVELIN_DAEMON rather than
// --socket or the default.
std::string NotRunningText(const std::string& socket_path, bool from_environment = false,
                           bool systemd_runs = SystemdRuns());

// What stands between the calling user and the keys' device nodes, which
// the udev rule opens to the group korvelin.
struct UsbAccess {
  std::string user;           // the calling user's name
  bool group_exists = false;  // there is a group korvelin
  bool member = false;        // the user belongs to it (as the group database says)
  bool in_process = false;    // this process has it (the login began after joining)
};

// The calling process's UsbAccess.
UsbAccess CurrentUsbAccess();

// What `failed` ("2 keys cannot be opened") lacks, and what to do about it.
std::string UsbAccessText(const UsbAccess& access, const std::string& failed);

// Why the key file at `path` cannot be used, from the errno that the library
// left with KORVELIN_E_KEY_FILE, and what to do about it.
std::string KeyFileText(const std::string& path, int error_number);

// The timeout failure with the timeout used.
std::string TimeoutText(int timeout_ms);

}  // namespace korvelin::kvctl
