/*
 * Tests TakeListenedSockets against real sockets. Pass places new sockets at descriptors 3, 4 and
 * so on with dup2 and sets the environment as the service manager would. TearDown puts back
 * whatever was at those descriptors. One test runs a table of type and name cases; the other
 * checks that a foreign pid or no variables at all give 0.
 */
#include "daemon/listened_sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvelin {
namespace {

// Puts sockets of the given types at descriptors 3, 4, ... as the service
// manager would, with the environment it sets; restores the descriptors
// after each case.
class ListenedSocketsTest : public ::testing::Test {
 protected:
  // A type of -1 makes an AF_INET stream socket, the case that is not a Unix socket.
  void Pass(const std::vector<int>& types, const char* names, long pid = getpid()) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      const int target = 3 + static_cast<int>(i);
      // The saved copy is -1 when nothing was open at the target, which tells TearDown to close
      // instead of restore.
      saved_.push_back({target, dup(target)});
      const int fd =
          socket(types[i] == -1 ? AF_INET : AF_UNIX, types[i] == -1 ? SOCK_STREAM : types[i], 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(dup2(fd, target), target);
      // The original is closed only when socket did not already return the target itself.
      if (fd != target) close(fd);
    }
    setenv("LISTEN_PID", std::to_string(pid).c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(types.size()).c_str(), 1);
    // With names nullptr the variable stays unset, since the previous call to TakeListenedSockets
    // removed it.
    if (names != nullptr) setenv("LISTEN_FDNAMES", names, 1);
  }
  void TearDown() override {
    for (auto [target, copy] : saved_) {
      if (copy >= 0) {
        dup2(copy, target);
        close(copy);
      } else {
        close(target);
      }
    }
  }
  std::vector<std::pair<int, int>> saved_;
};

TEST_F(ListenedSocketsTest, SocketsAreTakenByTypeAndName) {
  struct Case {
    const char* name;
    std::vector<int> types;
    const char* names;
    int expected;  // the result
    // The expected slots are checked only when the expected result is 1.
    int datagram, stream;
  };
  // Slots follow the socket type, not the descriptor order: "both, stream first" puts the datagram
  // socket, at 4, in its slot.
  const Case cases[] = {
      {"datagram alone, unnamed", {SOCK_DGRAM}, nullptr, 1, 3, -1},
      {"both, named", {SOCK_DGRAM, SOCK_STREAM}, "u.daemon:u.stream", 1, 3, 4},
      {"both, stream first", {SOCK_STREAM, SOCK_DGRAM}, "u.stream:u.daemon", 1, 4, 3},
      {"named unknown", {SOCK_STREAM}, "unknown", 1, -1, 3},
      {"one unit's name for both",
       {SOCK_STREAM, SOCK_DGRAM},
       "ziravudoz.socket:ziravudoz.socket",
       1,
       4,
       3},
      {"name of the other", {SOCK_DGRAM}, "u.stream", -1, -1, -1},
      {"two of a type", {SOCK_DGRAM, SOCK_DGRAM}, nullptr, -1, -1, -1},
      {"not a Unix socket", {-1}, nullptr, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pass(c.types, c.names);
    ListenedSockets sockets;
    std::string problem;
    EXPECT_EQ(TakeListenedSockets(&sockets, &problem), c.expected) << problem;
    // A problem is reported exactly when the result is not 1.
    EXPECT_EQ(problem.empty(), c.expected == 1);
    if (c.expected == 1) {
      EXPECT_EQ(sockets.datagram, c.datagram);
      EXPECT_EQ(sockets.stream, c.stream);
      for (int fd : {sockets.datagram, sockets.stream}) {
        if (fd >= 0) {
          EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
      }
    }
    // The variables are gone, whatever the outcome.
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
    // Called per case to free descriptors 3 and 4 for the next one; clearing saved_ keeps the
    // fixture's own TearDown from restoring twice.
    TearDown();
    saved_.clear();
  }
}

TEST_F(ListenedSocketsTest, SocketsMeantForAnotherProcessAreLeftAlone) {
  // A pid other than this process's gives 0, and the slots stay untouched, yet the variables are
  // still removed.
  Pass({SOCK_DGRAM}, nullptr, getpid() + 1);
  ListenedSockets sockets;
  std::string problem;
  EXPECT_EQ(TakeListenedSockets(&sockets, &problem), 0);
  EXPECT_EQ(sockets.datagram, -1);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);

  ListenedSockets none;
  // The first call removed the variables, so this one finds nothing passed.
  EXPECT_EQ(TakeListenedSockets(&none, &problem), 0);  // nothing passed at all
}

}  // namespace
}  // namespace korvelin
