#include "client/kvctl_diagnosis.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "client/korvelin.h"

namespace korvelin::kvctl {
namespace {

constexpr char kStartHint[] =
    "; start it with 'systemctl start ziravudoz' (its messages: 'journalctl -u ziravudoz'), "
    "or on a system without systemd as root: 'ziravudoz'";

const char* FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a socket";
}

}  // namespace

std::string NotRunningText(const std::string& socket_path, bool from_environment) {
  // A path from the environment may be a forwarded socket of another
  // machine: say where it came from, since starting a daemon here is then
  // not the answer.
  const std::string path =
      from_environment ? socket_path + " (named by " + KORVELIN_DAEMON_ENV + ")" : socket_path;
  struct stat st {};
  if (lstat(socket_path.c_str(), &st) != 0) {
    return "the key service daemon is not running: no socket at " + path + kStartHint;
  }
  if (!S_ISSOCK(st.st_mode)) {
    return path + " is " + FileKind(st.st_mode) + ", not the daemon's socket (is " +
           (from_environment ? KORVELIN_DAEMON_ENV : "--socket") + " right?)";
  }
  return "the key service daemon is not running: nobody is bound to the socket " + path +
         " (left behind by a daemon that ended)" + kStartHint;
}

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
