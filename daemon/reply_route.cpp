#include "daemon/reply_route.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "key/unique_fd.h"

namespace korvelin {
namespace {

constexpr std::size_t kPathOffset = offsetof(sockaddr_un, sun_path);

// The sender's path as bound (the address need not end in a zero).
std::string SenderPath(const ServiceDatagram& dg) {
  const std::size_t length =
      dg.sender_len > kPathOffset
          ? std::min<std::size_t>(dg.sender_len - kPathOffset, sizeof dg.sender.sun_path)
          : 0;
  return std::string(dg.sender.sun_path, strnlen(dg.sender.sun_path, length));
}

// Opens `path` as a handle on the file itself: no symbolic link is followed
// anywhere along it, a link as the last part is opened as the link.
int OpenWithoutLinks(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: only the last part is kept from being a link.
  return open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
}

// The inode of the namespace of `kind` ("net", "mnt") that `pid` lives in,
// or 0 when it cannot be seen (another user's process, for a daemon that is
// not root).
ino_t NamespaceOf(const std::string& pid, const char* kind) {
  struct stat info {};
  const std::string path = "/proc/" + pid + "/ns/" + kind;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Whether the sender provably lives in another namespace of `kind`.
bool InOtherNamespace(const ReplyRoutes& routes, const ServiceDatagram& dg, const char* kind) {
  if (!routes.proc_matches) return false;
  const ino_t theirs = NamespaceOf(std::to_string(dg.sender_cred.pid), kind);
  const ino_t ours = NamespaceOf("self", kind);
  return theirs != 0 && ours != 0 && theirs != ours;
}

// Whether the kernel passed its "unknown" for the sender (see
// ReplyRoutes::sockets_passed).
bool CredentialsUnknown(const ReplyRoutes& routes, const ServiceDatagram& dg) {
  return routes.sockets_passed && dg.sender_cred.pid == 0 &&
         dg.sender_cred.uid == routes.overflow_uid && dg.sender_cred.gid == routes.overflow_gid;
}

// The owner of the reply socket stands for a sender the kernel could not
// name; otherwise the owner must be the sender.
RouteProblem OwnerMatches(const ReplyRoutes& routes, ServiceDatagram* dg, uid_t owner) {
  if (CredentialsUnknown(routes, *dg)) {
    dg->sender_cred.uid = owner;
    return RouteProblem::kNone;
  }
  return owner == dg->sender_cred.uid ? RouteProblem::kNone : RouteProblem::kWrongOwner;
}

RouteProblem CheckPath(const ReplyRoutes& routes, ServiceDatagram* dg) {
  const std::string path = SenderPath(*dg);
  if (path.empty() || path[0] != '/') return RouteProblem::kRelativePath;
  if (InOtherNamespace(routes, *dg, "mnt")) return RouteProblem::kOtherNamespace;
  const UniqueFd file(OpenWithoutLinks(path));
  if (file.get() < 0) return RouteProblem::kNotReachable;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISSOCK(info.st_mode)) return RouteProblem::kNotSocket;
  for (const auto& [dev, ino] : routes.own_files) {
    if (info.st_dev == dev && info.st_ino == ino) return RouteProblem::kDaemonSocket;
  }
  if (const RouteProblem owner = OwnerMatches(routes, dg, info.st_uid);
      owner != RouteProblem::kNone) {
    return owner;
  }
  dg->reply_dev = info.st_dev;
  dg->reply_ino = info.st_ino;
  return RouteProblem::kNone;
}

RouteProblem CheckAbstract(const ReplyRoutes& routes, ServiceDatagram* dg) {
  if (InOtherNamespace(routes, *dg, "net")) return RouteProblem::kOtherNamespace;
  std::vector<UnixSocketInfo> sockets;
  if (routes.list_sockets(&sockets) != 0) return RouteProblem::kListFailed;
  const std::string name = SocketName(&dg->sender, dg->sender_len);
  // Names are unique within a namespace: the one holder decides.
  for (const UnixSocketInfo& socket : sockets) {
    if (socket.name != name) continue;
    if (!socket.has_uid) return RouteProblem::kWrongOwner;
    return OwnerMatches(routes, dg, socket.uid);
  }
  return RouteProblem::kNotFound;
}

}  // namespace

const char* RouteProblemText(RouteProblem problem) {
  switch (problem) {
    case RouteProblem::kNone:
      return "deliverable";
    case RouteProblem::kNoCredentials:
      return "no sender credentials";
    case RouteProblem::kFromDaemon:
      return "sent by the daemon itself";
    case RouteProblem::kUnbound:
      return "the sending socket has no address";
    case RouteProblem::kRelativePath:
      return "the sender's address is a relative path";
    case RouteProblem::kNotReachable:
      return "the sender's path cannot be reached without a symbolic link";
    case RouteProblem::kNotSocket:
      return "the sender's path is not a socket";
    case RouteProblem::kWrongOwner:
      return "the sender's address belongs to another user";
    case RouteProblem::kDaemonSocket:
      return "the sender's address is the daemon's own socket";
    case RouteProblem::kOtherNamespace:
      return "the sender is in another network or mount namespace";
    case RouteProblem::kNotFound:
      return "no socket here holds the sender's address";
    case RouteProblem::kListFailed:
      return "the socket list cannot be read";
  }
  return "unknown";
}

namespace {

// One number from a file of /proc/sys, or `fallback`.
unsigned long ReadNumber(const char* path, unsigned long fallback) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return fallback;
  unsigned long value = fallback;
  if (std::fscanf(file, "%lu", &value) != 1) value = fallback;
  std::fclose(file);
  return value;
}

}  // namespace

ReplyRoutes DaemonReplyRoutes(const std::vector<const char*>& paths, bool sockets_passed) {
  ReplyRoutes routes;
  routes.own_pid = getpid();
  routes.sockets_passed = sockets_passed;
  routes.overflow_uid = static_cast<uid_t>(ReadNumber("/proc/sys/kernel/overflowuid", 65534));
  routes.overflow_gid = static_cast<gid_t>(ReadNumber("/proc/sys/kernel/overflowgid", 65534));
  for (const char* path : paths) {
    struct stat info {};
    if (stat(path, &info) == 0) routes.own_files.emplace_back(info.st_dev, info.st_ino);
  }
  char self[32] = {};
  const ssize_t length = readlink("/proc/self", self, sizeof self - 1);
  routes.proc_matches = length > 0 && std::atoi(self) == routes.own_pid;
  return routes;
}

bool SenderIsPath(const ServiceDatagram& dg) {
  return dg.sender_len > kPathOffset && dg.sender.sun_path[0] != '\0';
}

RouteProblem CheckReplyRoute(const ReplyRoutes& routes, ServiceDatagram* dg) {
  dg->reply_dev = 0;
  dg->reply_ino = 0;
  if (!dg->sender_cred_known) return RouteProblem::kNoCredentials;
  if (dg->sender_cred.pid == routes.own_pid) return RouteProblem::kFromDaemon;
  if (dg->sender_len <= kPathOffset) return RouteProblem::kUnbound;
  if (SenderIsPath(*dg)) return CheckPath(routes, dg);
  return CheckAbstract(routes, dg);
}

int OpenReplyFile(const ServiceDatagram& dg) {
  if (dg.reply_ino == 0) return -1;
  const std::string path = SenderPath(dg);
  if (path.empty() || path[0] != '/') return -1;
  UniqueFd file(OpenWithoutLinks(path));
  if (file.get() < 0) return -1;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
      static_cast<uint64_t>(info.st_dev) != dg.reply_dev ||
      static_cast<uint64_t>(info.st_ino) != dg.reply_ino) {
    return -1;
  }
  const int fd = file.fd;
  file.fd = -1;
  return fd;
}

}  // namespace korvelin
