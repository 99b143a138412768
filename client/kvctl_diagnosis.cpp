/*
 * Builds kvctl's texts for failures an administrator can fix, each from a fresh look at the
 * system: the socket path through lstat, the systemd marker directory, the user and group
 * databases with the process's group list, or a given errno. Each function returns one line that
 * names what was found and the next step. NotRunningText pairs the lstat result with StartHint,
 * which gives the systemd or the by-hand instructions. UsbAccessText turns the UsbAccess that
 * CurrentUsbAccess fills into one of four messages. Nothing is cached, so every call reads the
 * current state again.
 */
#include "client/kvctl_diagnosis.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "client/korvelin.h"
#include "korvelin_config.h"

namespace korvelin::kvctl {
namespace {

// The text begins with "; " so callers append it straight after their first clause. The choice
// rests only on the flag passed in; nothing is checked again here.
std::string StartHint(bool systemd_runs) {
  if (systemd_runs) {
    return "; start it with 'systemctl start ziravudoz' (its messages: 'journalctl -u "
           "ziravudoz')";
  }
  return "; systemd does not run this machine, so start the daemon by hand as root: '" +
         std::string(KORVELIN_DAEMON_PATH) +
         " >>/var/log/ziravudoz.log 2>&1' (it writes its messages to its standard output)";
}

// Names the kind of a path that turned out not to be a socket. A type the branches do not list
// falls through to "not a socket"; NotRunningText calls this only after ruling sockets out.
const char* FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a socket";
}

}  // namespace

// lstat, not stat, so a symbolic link at the marker path does not count. A missing path, or any
// file type other than a directory, gives false.
bool SystemdRuns(const char* marker) {
  struct stat st {};
  return lstat(marker, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string NotRunningText(const std::string& socket_path, bool from_environment,
                           bool systemd_runs) {
  // A path from the environment may be a forwarded socket of another
  // machine: say where it came from, since starting a daemon here is then
  // not the answer.
  const std::string path =
      from_environment ? socket_path + " (named by " + KORVELIN_DAEMON_ENV + ")" : socket_path;
  // lstat, so a symbolic link at the socket path is reported as a link and is not followed to its
  // target.
  struct stat st {};
  // Any lstat failure, not only ENOENT, is reported as no socket at the path.
  if (lstat(socket_path.c_str(), &st) != 0) {
    return "the key service daemon is not running: no socket at " + path + StartHint(systemd_runs);
  }
  // The hint names the setting the path came from, the environment variable or --socket, because a
  // wrong path is then the likely cause rather than a stopped daemon.
  if (!S_ISSOCK(st.st_mode)) {
    return path + " is " + FileKind(st.st_mode) + ", not the daemon's socket (is " +
           (from_environment ? KORVELIN_DAEMON_ENV : "--socket") + " right?)";
  }
  // The path is a socket that nothing is bound to, so it is reported as one left behind by a
  // daemon that has ended.
  return "the key service daemon is not running: nobody is bound to the socket " + path +
         " (left behind by a daemon that ended)" + StartHint(systemd_runs);
}

UsbAccess CurrentUsbAccess() {
  UsbAccess access;
  const uid_t uid = geteuid();
  // The buffer holds the passwd entry's strings. If getpwuid_r fails or finds no entry, user stays
  // null: the name falls back to "uid N" and the primary group to the effective gid.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* user = nullptr;
  getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user);
  access.user = user != nullptr ? user->pw_name : "uid " + std::to_string(uid);
  const gid_t primary = user != nullptr ? user->pw_gid : getegid();
  // Group entries can list many members, hence the larger buffer. A failed lookup leaves the
  // pointer null, and the function then returns with group_exists, member and in_process all
  // false.
  std::vector<char> group_buffer(65536);
  group gr{};
  group* korvelin = nullptr;
  getgrnam_r("korvelin", &gr, group_buffer.data(), group_buffer.size(), &korvelin);
  if (korvelin == nullptr) return access;
  access.group_exists = true;
  // Membership as the database records it: the passwd entry's primary group, or else the user's
  // name in the group's member list. A user known only as "uid N" matches no member name.
  access.member = primary == korvelin->gr_gid;
  for (char** name = korvelin->gr_mem; !access.member && *name != nullptr; ++name) {
    access.member = access.user == *name;
  }
  // getgroups(0, nullptr) returns the count of supplementary groups, and a -1 is clamped to 0. The
  // second call's result then trims the vector, so a failure there leaves it empty.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, getgroups(0, nullptr))));
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(0, count)));
  // in_process reflects this process's credentials, which a new group reaches only at a new login.
  // A user can therefore be a member and still lack the group here.
  access.in_process = getegid() == korvelin->gr_gid ||
                      std::find(groups.begin(), groups.end(), korvelin->gr_gid) != groups.end();
  return access;
}

// The checks run from the most basic lack to the least: no group, not a member, a member whose
// login predates joining, and finally nothing missing, which points at the udev rule.
std::string UsbAccessText(const UsbAccess& access, const std::string& failed) {
  const std::string who = failed + " by user " + access.user;
  if (!access.group_exists) {
    return who +
           ": the udev rule opens the keys' device nodes to the group korvelin, and there is no "
           "such group here (the package ziravudoz makes both); run kvctl as root";
  }
  if (!access.member) {
    return who + ": that needs the group korvelin; as root: 'usermod -aG korvelin " + access.user +
           "', then log in again (or run kvctl as root)";
  }
  if (!access.in_process) {
    return who + ": " + access.user +
           " is in the group korvelin, but this login began before joining it; log in again";
  }
  return who +
         ", although it has the group korvelin: is the udev rule in place? (as root, "
         "'udevadm trigger --subsystem-match=usb --action=change' applies it to keys already "
         "attached)";
}

// ENOENT and ENOTDIR both mean nothing exists at the path as given. The suggested command adds
// --key-file only when the path differs from the library's default. Any other errno falls back to
// strerror.
std::string KeyFileText(const std::string& path, int error_number) {
  const std::string where = "envelope key file " + path + ": ";
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      return where + "no such file; make one with 'kvctl keyfile new --group korvelin" +
             (path == korvelin_default_key_file() ? "" : " --key-file " + path) + "' (as root)";
    case EACCES:
    case EPERM:
      return where + "permission denied; run as root or join the group korvelin";
    case EINVAL:
      return where + "bad contents: not 32 hex digits and an optional line end";
    default:
      return where + std::strerror(error_number);
  }
}

std::string TimeoutText(int timeout_ms) {
  return "no reply from the daemon within the timeout of " + std::to_string(timeout_ms) +
         " ms (--timeout MS waits longer)";
}

}  // namespace korvelin::kvctl
