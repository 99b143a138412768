/*
 * Creates a new envelope key file. It checks the group, refuses a path that already exists, makes
 * the parent directory if it is missing, and hex-encodes random bytes followed by a line end. The
 * text goes into a temporary file, which is chowned, chmodded and fsynced before being hard-linked
 * to the final name. PendingFile ties the temporary's descriptor and name to the scope, so every
 * return closes the descriptor and unlinks the temporary name. On success the link keeps the data
 * under the final name.
 */
#include "client/kvctl_keyfile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/transport.h"
#include "key/hex.h"
#include "key/protocol/envelope.h"
#include "korvelin_config.h"

namespace korvelin::kvctl {
namespace {

// A file descriptor that is closed, and a temporary name that is removed,
// unless the key file was put in place.
struct PendingFile {
  int fd = -1;
  std::string path;
  // Runs on every return of NewKeyFile, the successful one included. After link() the data
  // survives under the final name, so removing the temporary name is wanted there too.
  ~PendingFile() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

// Prints the path, the failing step and the errno's text, and returns kExitKeyFile so callers can
// return its result directly.
int Fail(const std::string& path, const std::string& what, int error_number) {
  std::fprintf(stderr, "kvctl: envelope key file %s: %s: %s\n", path.c_str(), what.c_str(),
               std::strerror(error_number));
  return kExitKeyFile;
}

// The parent directory of path: "." for a bare name and "/" for a file in the root; for example,
// "/etc/x/key" gives "/etc/x".
std::string Directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int NewKeyFile(const Command& c) {
  const std::string path = c.key_file.empty() ? KORVELIN_ENVELOPE_KEY_FILE : c.key_file;
  // A gid of -1 makes the later fchown leave the group unchanged when no --group is given.
  gid_t gid = static_cast<gid_t>(-1);
  if (!c.group.empty()) {
    const group* found = getgrnam(c.group.c_str());
    if (found == nullptr) {
      std::fprintf(stderr, "kvctl: --group: no group '%s'\n", c.group.c_str());
      return kExitUsage;
    }
    gid = found->gr_gid;
  }
  struct stat st {};
  // Any existing entry stops the command, a dangling symbolic link included. link() later keeps
  // the same rule against a file that appears after this check.
  if (lstat(path.c_str(), &st) == 0) {
    std::fprintf(stderr,
                 "kvctl: envelope key file %s exists; remove it first to replace the key "
                 "(every client then needs the new one)\n",
                 path.c_str());
    return kExitKeyFile;
  }
  const std::string dir = Directory(path);
  // Only the last directory level is created. EEXIST is accepted whatever the existing entry is,
  // and a missing grandparent makes this step fail.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(path, "cannot create " + dir, errno);
  }

  uint8_t key[kEnvelopeKeySize];
  if (client::FillRandom(key, sizeof key) != KORVELIN_OK) {
    return Fail(path, "the random source failed", errno);
  }
  char text[2 * kEnvelopeKeySize + 1];
  HexDigits(key, kEnvelopeKeySize, text);
  // The last slot of text becomes the line end, so the buffer is written by its size, not as a C
  // string.
  text[sizeof text - 1] = '\n';
  explicit_bzero(key, sizeof key);

  // Written under a temporary name with its final owner and mode, then
  // linked into place, which fails rather than replace a file that appeared
  // meanwhile; nobody ever sees a partial or too open key file.
  PendingFile pending;
  pending.path = path + ".new-XXXXXX";
  pending.fd = mkostemp(pending.path.data(), O_CLOEXEC);
  if (pending.fd < 0) {
    // The template was not created, so clearing the path keeps the destructor from unlinking
    // anything. errno is saved before explicit_bzero runs.
    pending.path.clear();
    const int error = errno;
    explicit_bzero(text, sizeof text);
    return Fail(path, "cannot create a file in " + dir, error);
  }
  // 0640 lets the given group read the key; without a group, only the owner can.
  const mode_t mode = c.group.empty() ? 0600 : 0640;
  // A short write counts as a failure. The hex text is wiped right after, before any of the checks
  // that may return.
  const bool written = write(pending.fd, text, sizeof text) == static_cast<ssize_t>(sizeof text);
  explicit_bzero(text, sizeof text);
  // Owner and mode are set through the descriptor before the file gets its final name, and fsync
  // makes the contents durable before the link.
  if (!written || fchown(pending.fd, static_cast<uid_t>(-1), gid) != 0 ||
      fchmod(pending.fd, mode) != 0 || fsync(pending.fd) != 0) {
    return Fail(path, "cannot write", errno);
  }
  // link() fails with EEXIST rather than replacing a file that appeared meanwhile, which rename
  // would do.
  if (link(pending.path.c_str(), path.c_str()) != 0) return Fail(path, "cannot link", errno);

  std::printf("wrote a new envelope key to %s (mode %04o%s%s)\n", path.c_str(),
              static_cast<unsigned>(mode), c.group.empty() ? "" : ", group ", c.group.c_str());
  return kExitOk;
}

}  // namespace korvelin::kvctl
