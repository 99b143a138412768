// Where a reply may go: real sockets in a private directory, received the
// way the daemon receives them, with the daemon's view replaced where a
// case needs another user or another process.

#include "daemon/reply_route.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/usb_uds.h"

namespace korvelin {
namespace {

// Copies at most sizeof sun_path - 1 bytes of `path`, so the zeroed last byte stays a terminator;
// a longer path is cut short.
sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A datagram socket bound to `path` ("" autobinds), or unbound.
int Socket(const std::string& path, bool bind_it = true) {
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || !bind_it) return sock;
  const sockaddr_un address = Address(path);
  // For "" only sizeof(sa_family_t) is passed, which on Linux makes bind autobind an abstract
  // name; for a path the length is the offset of sun_path plus the path without its terminator.
  const socklen_t length =
      path.empty() ? sizeof(sa_family_t)
                   : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  // A failed bind closes the socket and gives -1, the same as a failed socket call, so callers
  // check one value.
  if (bind(sock, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

// Each test gets a fresh mkdtemp directory with a bound server socket at dir/server; descriptors
// passed through Keep are closed in TearDown before the tree is removed.
class ReplyRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvelin-route-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    server_ = Keep(Socket(dir_ + "/server"));
    ASSERT_GE(server_, 0);
    const int on = 1;
    // With SO_PASSCRED set, the kernel attaches the sender's credentials to each datagram the
    // server receives.
    ASSERT_EQ(setsockopt(server_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    // An empty list of daemon socket paths, so no client counts as one of the daemon's own sockets
    // unless a test builds its own routes.
    routes_ = DaemonReplyRoutes({});
    // The test process sends the datagrams itself: stand in another pid
    // for the daemon's.
    routes_.own_pid = getpid() + 1;
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    // The relative-path case changes into dir_, so the old directory is restored before dir_ is
    // removed.
    if (!old_cwd_.empty()) {
      EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }

  // A valid descriptor is recorded for TearDown; -1 passes through unchanged, so the caller's
  // assertion still sees the failure.
  int Keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // Sends from `client` and receives it on the server as the daemon does.
  std::unique_ptr<ServiceDatagram> SendAndReceive(int client) {
    // Sixteen bytes whose first byte is 99 and the rest zero.
    uint8_t request[16] = {99};
    const sockaddr_un to = Address(dir_ + "/server");
    EXPECT_EQ(sendto(client, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(sizeof request));
    std::unique_ptr<ServiceDatagram> dg;
    // EXPECT rather than ASSERT, because this helper returns a value; a failed receive leaves `dg`
    // null, and callers assert on that.
    EXPECT_EQ(uds_receive(server_, &dg), 0);
    return dg;
  }

  std::string dir_;
  int server_ = -1;
  ReplyRoutes routes_;
  std::vector<int> fds_;
  std::string old_cwd_;
};

// Every sender the check must refuse, and those it must let through.
TEST_F(ReplyRouteTest, OnlyTheSendersOwnSocketIsAReplyAddress) {
  struct Case {
    const char* name;
    // Makes the sending socket (and whatever else the case needs); -1 fails.
    std::function<int()> make_client;
    RouteProblem expected;
  };
  // A copy of the directory name, which the case lambdas capture by reference.
  const std::string dir = dir_;
  const Case cases[] = {
      {"autobound", [] { return Socket(""); }, RouteProblem::kNone},
      {"absolute path", [&] { return Socket(dir + "/client"); }, RouteProblem::kNone},
      {"unbound", [] { return Socket("", false); }, RouteProblem::kUnbound},
      {"relative path",
       [&] {
         char cwd[4096];
         // The current directory is saved in old_cwd_ before changing into dir, so TearDown can
         // return to it; the socket then binds the bare name "relative".
         if (getcwd(cwd, sizeof cwd) == nullptr || chdir(dir.c_str()) != 0) return -1;
         old_cwd_ = cwd;
         return Socket("relative");
       },
       RouteProblem::kRelativePath},
      {"through a symbolic link",
       [&] {
         // The client binds through dir/link, a symbolic link to dir/real, so its reported name
         // passes through the link.
         if (mkdir((dir + "/real").c_str(), 0700) != 0) return -1;
         if (symlink((dir + "/real").c_str(), (dir + "/link").c_str()) != 0) return -1;
         return Socket(dir + "/link/client");
       },
       RouteProblem::kNotReachable},
      {"file replaced by a non-socket",
       [&] {
         // The socket keeps the name it bound, but the file at that path is unlinked and replaced
         // by a regular file.
         const int sock = Socket(dir + "/swapped");
         unlink((dir + "/swapped").c_str());
         close(open((dir + "/swapped").c_str(), O_CREAT | O_WRONLY, 0600));
         return sock;
       },
       RouteProblem::kNotSocket},
      {"socket file gone",
       [&] {
         const int sock = Socket(dir + "/gone");
         // Unlinking leaves the bound name pointing at nothing.
         unlink((dir + "/gone").c_str());
         return sock;
       },
       RouteProblem::kNotReachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int client = Keep(c.make_client());
    ASSERT_GE(client, 0);
    std::unique_ptr<ServiceDatagram> dg = SendAndReceive(client);
    ASSERT_NE(dg, nullptr);
    EXPECT_EQ(CheckReplyRoute(routes_, dg.get()), c.expected);
    // In this table, reply_ino is expected to be set only for an accepted sender with a path name;
    // the accepted autobound sender leaves it zero.
    EXPECT_EQ(dg->reply_ino != 0, c.expected == RouteProblem::kNone && SenderIsPath(*dg));
  }
}

TEST_F(ReplyRouteTest, TheDaemonsOwnSocketsAndDatagramsAreRefused) {
  const int client = Keep(Socket(dir_ + "/client"));
  std::unique_ptr<ServiceDatagram> dg = SendAndReceive(client);
  ASSERT_NE(dg, nullptr);

  // The client's own path is listed as a daemon socket; own_pid is copied from routes_, so only
  // the path check can refuse it.
  ReplyRoutes own_file = DaemonReplyRoutes({(dir_ + "/client").c_str()});
  own_file.own_pid = routes_.own_pid;
  EXPECT_EQ(CheckReplyRoute(own_file, dg.get()), RouteProblem::kDaemonSocket);

  ReplyRoutes own_pid = routes_;
  // This is the pid that really sent the datagram, so it is refused as coming from the daemon.
  own_pid.own_pid = getpid();
  EXPECT_EQ(CheckReplyRoute(own_pid, dg.get()), RouteProblem::kFromDaemon);

  // The same datagram, checked with the default routes, is refused once its credentials are marked
  // unknown.
  dg->sender_cred_known = false;
  EXPECT_EQ(CheckReplyRoute(routes_, dg.get()), RouteProblem::kNoCredentials);
}

// An abstract name is answered only when the socket holding it in this
// namespace is the sender's user's.
TEST_F(ReplyRouteTest, AbstractNamesAreCheckedAgainstTheSocketList) {
  const int client = Keep(Socket(""));
  std::unique_ptr<ServiceDatagram> dg = SendAndReceive(client);
  ASSERT_NE(dg, nullptr);
  // The default socket list accepts the autobound sender; each case below replaces only that list.
  ASSERT_EQ(CheckReplyRoute(routes_, dg.get()), RouteProblem::kNone);

  struct Case {
    const char* name;
    int (*list)(std::vector<UnixSocketInfo>*);
    RouteProblem expected;
  };
  // The case lambdas convert to plain function pointers and cannot capture, so the sender's
  // abstract name goes through a static.
  static std::string held_name;
  held_name = SocketName(&dg->sender, dg->sender_len);
  const Case cases[] = {
      {"held by another user",
       [](std::vector<UnixSocketInfo>* s) {
         s->push_back({.inode = 7, .has_uid = true, .uid = getuid() + 1, .name = held_name});
         return 0;
       },
       RouteProblem::kWrongOwner},
      {"owner unknown",
       [](std::vector<UnixSocketInfo>* s) {
         // has_uid is left false, and a holder with no known owner is refused like a holder owned
         // by another user.
         s->push_back({.inode = 7, .name = held_name});
         return 0;
       },
       RouteProblem::kWrongOwner},
      {"held by nobody here",
       [](std::vector<UnixSocketInfo>* s) {
         s->push_back(
             {.inode = 7, .has_uid = true, .uid = getuid(), .name = std::string("\0other", 6)});
         return 0;
       },
       RouteProblem::kNotFound},
      {"list unreadable", [](std::vector<UnixSocketInfo>*) { return -EPERM; },
       RouteProblem::kListFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's list_sockets does not carry into the next.
    ReplyRoutes routes = routes_;
    routes.list_sockets = c.list;
    EXPECT_EQ(CheckReplyRoute(routes, dg.get()), c.expected);
  }
}

// Datagrams queued in a passed socket before the daemon asked for
// credentials carry the kernel's "unknown": they are taken as the reply
// socket owner's, and only for a passed socket.
TEST_F(ReplyRouteTest, UnknownCredentialsOfAPassedSocketAreTheReplySocketOwners) {
  for (const std::string& bound : {std::string(""), dir_ + "/client"}) {
    SCOPED_TRACE(bound.empty() ? "abstract" : "path");
    const int client = Keep(Socket(bound));
    std::unique_ptr<ServiceDatagram> dg = SendAndReceive(client);
    ASSERT_NE(dg, nullptr);
    // Pid 0 and uid and gid 65534, the same values set below as overflow_uid and overflow_gid.
    dg->sender_cred = ucred{0, 65534, 65534};
    ReplyRoutes passed = routes_;
    passed.overflow_uid = passed.overflow_gid = 65534;
    // Without sockets_passed, these credentials are accepted only when the test itself runs as uid
    // 65534.
    EXPECT_EQ(CheckReplyRoute(passed, dg.get()),
              getuid() == 65534 ? RouteProblem::kNone : RouteProblem::kWrongOwner);
    passed.sockets_passed = true;
    EXPECT_EQ(CheckReplyRoute(passed, dg.get()), RouteProblem::kNone);
    // Once the socket is marked as passed, the check rewrites the uid to the reply socket owner's,
    // which is the test's own uid.
    EXPECT_EQ(dg->sender_cred.uid, getuid());
  }
}

TEST_F(ReplyRouteTest, PathOwnedByAnotherUserIsRefused) {
  // Giving a file to another user takes root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the socket file away";
  const int client = Keep(Socket(dir_ + "/client"));
  // The sender's credentials still name the test user, while the socket file now belongs to uid
  // 65534.
  ASSERT_EQ(chown((dir_ + "/client").c_str(), 65534, 65534), 0);
  std::unique_ptr<ServiceDatagram> dg = SendAndReceive(client);
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(CheckReplyRoute(routes_, dg.get()), RouteProblem::kWrongOwner);
}

// The reply goes to the file found on receipt: a socket put in its place
// afterwards gets nothing.
TEST_F(ReplyRouteTest, ReplyGoesOnlyToTheFileFoundOnReceipt) {
  const std::string path = dir_ + "/client";
  const int client = Keep(Socket(path));
  std::unique_ptr<ServiceDatagram> dg = SendAndReceive(client);
  ASSERT_NE(dg, nullptr);
  ASSERT_EQ(CheckReplyRoute(routes_, dg.get()), RouteProblem::kNone);
  // A 1024-byte reply, so the recv below can check the size that arrives.
  dg->reply_len = 1024;

  ASSERT_EQ(uds_write_socket(server_, *dg), 0);
  pollfd ready{client, POLLIN, 0};
  // Waits up to two seconds for the reply to be readable.
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  uint8_t reply[2048];
  EXPECT_EQ(recv(client, reply, sizeof reply, 0), 1024);

  // The accepted socket's file moves away, and a new socket binds the old path.
  ASSERT_EQ(rename(path.c_str(), (dir_ + "/moved").c_str()), 0);
  const int impostor = Keep(Socket(path));
  ASSERT_GE(impostor, 0);
  // The write to the same datagram now fails, and the new socket receives nothing within 100 ms.
  EXPECT_EQ(uds_write_socket(server_, *dg), -1);
  pollfd nothing{impostor, POLLIN, 0};
  EXPECT_EQ(poll(&nothing, 1, 100), 0);
}

}  // namespace
}  // namespace korvelin
