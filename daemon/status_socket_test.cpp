// The status socket served by its own thread: one document per connection,
// open to every user, not held up by a client that does not read, and gone
// with its server.

#include "daemon/status_socket.h"
#include "key/unique_fd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace korvelin {
namespace {

std::string TempPath() {
  return ::testing::TempDir() + "status-" + std::to_string(getpid());
}

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(int fd) {
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return n == 0 ? text : "read failed";
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(StatusSocket, ServesEveryConnectionOneDocument) {
  const std::string path = TempPath();
  {
    StatusServer server;
    const mode_t mask = umask(022);
    ASSERT_EQ(server.Start(path.c_str(), DaemonIdentity{"9.9.9", 1, 2, "u", 3}, getgid()), 0);
    umask(mask);
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0777u);

    // Clients that connect and never read do not keep the others waiting.
    std::vector<std::unique_ptr<UniqueFd>> idle;
    for (std::size_t i = 0; i < kStatusConnections + 4; ++i)
      idle.push_back(std::make_unique<UniqueFd>(Connect(path)));
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      UniqueFd reader(Connect(path));
      ASSERT_GE(reader.get(), 0);
      const std::string doc = ReadAll(reader.get());
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
      EXPECT_EQ(doc.rfind("{\"version\":\"9.9.9\",\"pid\":1,", 0), 0u) << doc;
      EXPECT_EQ(doc.back(), '}');
      // The test runs as the group that sees every user's failures.
      EXPECT_NE(doc.find("\"failures_of\":\"all\""), std::string::npos);
    }
  }
  struct stat info {};
  EXPECT_NE(lstat(path.c_str(), &info), 0);  // removed with the server
}

TEST(StatusSocket, WhoSeesAll) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  const gid_t none = static_cast<gid_t>(-1);
  EXPECT_TRUE(PeerSeesAll(a.get(), 0, 100, none));       // root
  EXPECT_FALSE(PeerSeesAll(a.get(), 1000, 100, none));   // no such group
  EXPECT_TRUE(PeerSeesAll(a.get(), 1000, 100, 100));     // primary group
  EXPECT_FALSE(PeerSeesAll(a.get(), 1000, 100, 54321));  // a group the peer lacks
  gid_t groups[64];
  const int count = getgroups(64, groups);
  // A supplementary group of ours, as the peer has it.
  if (count > 0 && groups[0] != 100) {
    EXPECT_TRUE(PeerSeesAll(a.get(), 1000, 100, groups[0]));
  }
}

}  // namespace
}  // namespace korvelin
