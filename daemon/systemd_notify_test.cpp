// The notification datagram reaches a socket named by path or by abstract
// name, and malformed names are refused.

#include "daemon/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace korvelin {
namespace {

// A datagram socket bound to `name` (a path, or "@" for an abstract name).
int Bound(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract name's '@' becomes the leading zero byte. The length below has no terminator,
  // which matches how NotifyTo builds its address.
  if (name[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0) << name;
  // The two-second receive limit makes a missing datagram show up as "nothing" instead of hanging
  // the test.
  const timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string Receive(int fd) {
  char buffer[256];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n < 0 ? "nothing" : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(SystemdNotify, ReachesPathAndAbstractSockets) {
  const std::string path = ::testing::TempDir() + "notify-" + std::to_string(getpid());
  const std::string abstract = "@korvelin-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    const int fd = Bound(name);
    ASSERT_EQ(NotifyTo(name.c_str(), "READY=1\nSTATUS=x"), 0) << name;
    EXPECT_EQ(Receive(fd), "READY=1\nSTATUS=x");
    close(fd);
  }
  // Only the path socket leaves a file behind; the abstract name vanishes with its socket.
  unlink(path.c_str());
  // "" and "@" are too short, "relative/path" lacks a marker, and "/no/such/socket" passes the
  // checks but fails in sendto.
  for (const char* bad : {"", "@", "relative/path", "/no/such/socket"})
    EXPECT_EQ(NotifyTo(bad, "READY=1"), -1) << bad;
}

TEST(SystemdNotify, StatusLineNamesTheKeys) {
  EXPECT_EQ(StatusLine(0), "STATUS=serving 0 keys");
  // One key is singular; every other count gets "keys".
  EXPECT_EQ(StatusLine(1), "STATUS=serving 1 key");
  EXPECT_EQ(StatusLine(-99), "STATUS=serving; USB cannot be listed (-99)");
}

}  // namespace
}  // namespace korvelin
