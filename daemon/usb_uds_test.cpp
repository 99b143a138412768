// The datagram path of the daemon without keys: receiving into a
// ServiceDatagram, the worker's reply (request kinds that need no key) and the
// liveness check of the watched process.

#include "daemon/usb_uds.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/log_sink.h"
#include "daemon/reply_route.h"
#include "daemon/viviro_daemon.h"
#include "key/wire.h"
#include "testing/captured_stdout.h"

namespace korvelin {
namespace {

// A datagram socket bound to `path`, or autobound when `path` is empty, or
// unbound when `bind_it` is false.
int DatagramSocket(const std::string& path, bool bind_it = true) {
  const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (sock < 0 || !bind_it) return sock;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = sizeof(sa_family_t);  // autobind
  if (!path.empty()) {
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    length = sizeof address;
  }
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

// A server socket in a private directory stands in for the daemon's socket.
class DatagramPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvelin-uds-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    server_path_ = dir_ + "/s";
    SrvSock = DatagramSocket(server_path_);
    ASSERT_GE(SrvSock, 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(SrvSock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    // The test sends its datagrams itself: another pid stands for the
    // daemon's.
    routes_.own_pid = getpid() + 1;
  }
  void TearDown() override {
    for (int fd : to_close_) close(fd);
    close(SrvSock);
    SrvSock = -1;
    std::system(("rm -rf " + dir_).c_str());
  }

  int Client(const std::string& path, bool bind_it = true) {
    const int fd = DatagramSocket(path, bind_it);
    if (fd >= 0) to_close_.push_back(fd);
    return fd;
  }

  void Send(int client, const std::vector<uint8_t>& request) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, server_path_.c_str(), sizeof to.sun_path - 1);
    ASSERT_EQ(sendto(client, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(request.size()));
  }

  // Receives one request on the server socket and answers it as the main
  // loop does a request that needs no key.
  void ServeOne() {
    std::unique_ptr<ServiceDatagram> dg;
    ASSERT_EQ(uds_receive(SrvSock, &dg), 0);
    ASSERT_NE(dg, nullptr);
    ASSERT_EQ(CheckReplyRoute(routes_, dg.get()), RouteProblem::kNone);
    ASSERT_FALSE(RequestNeedsKey(*dg));
    Daemon daemon(SrvSock, 16);
    daemon.AnswerWithoutKey(std::move(dg));
  }

  // The reply that `client` receives within five seconds; empty if none.
  static std::vector<uint8_t> Reply(int client) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return {};
    std::vector<uint8_t> reply(4096);
    const ssize_t n = recv(client, reply.data(), reply.size(), 0);
    reply.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return reply;
  }

  std::string dir_;
  std::string server_path_;
  ReplyRoutes routes_;
  std::vector<int> to_close_;
};

std::vector<uint8_t> Request(int32_t kind, std::size_t length) {
  std::vector<uint8_t> request(length);
  for (std::size_t i = 0; i < length; ++i) request[i] = static_cast<uint8_t>(i * 7 + 3);
  for (int i = 0; i < 4 && i < static_cast<int>(length); ++i)
    request[i] = static_cast<uint8_t>(static_cast<uint32_t>(kind) >> (8 * i));
  return request;
}

struct EchoCase {
  const char* name;
  int32_t kind;
  std::size_t length;
  const char* client_path;  // relative to the test directory; "" for autobind
};

class UnknownKindReplyTest : public DatagramPathTest,
                             public ::testing::WithParamInterface<EchoCase> {};

// A kind the dispatcher does not know is answered -1 with the rest of the
// body as received: cut to 1024 bytes, missing bytes zero, always 1024 bytes,
// to whatever address the client is bound at.
TEST_P(UnknownKindReplyTest, EchoesBodyWithMinusOne) {
  const EchoCase& c = GetParam();
  const std::string path = *c.client_path ? dir_ + "/" + c.client_path : "";
  const int client = Client(path);
  ASSERT_GE(client, 0);
  const std::vector<uint8_t> request = Request(c.kind, c.length);
  Send(client, request);
  ServeOne();

  const std::vector<uint8_t> reply = Reply(client);
  ASSERT_EQ(reply.size(), kDatagramSize);
  EXPECT_EQ(reply[0], 0xFF);
  EXPECT_EQ(reply[1], 0xFF);
  EXPECT_EQ(reply[2], 0xFF);
  EXPECT_EQ(reply[3], 0xFF);
  for (std::size_t i = 4; i < kDatagramSize; ++i) {
    const uint8_t expected = i < request.size() ? request[i] : 0;
    ASSERT_EQ(reply[i], expected) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UnknownKindReplyTest,
    ::testing::Values(EchoCase{"Short", 99, 5, ""}, EchoCase{"KindOnly", 0, 4, ""},
                      EchoCase{"Exact", -7, 1024, ""}, EchoCase{"Long", 18, 1500, ""},
                      EchoCase{"LongClientPath", 15, 600, "client-bound-at-a-long-path"}),
    [](const ::testing::TestParamInfo<EchoCase>& info) { return info.param.name; });

// Two daemons in one process, each on its own socket: a request waits in the
// queue of the daemon that received it only, and a reply leaves from the
// socket of the daemon that answers it.
TEST_F(DatagramPathTest, TwoDaemonsKeepTheirOwnRequests) {
  const std::string second_path = dir_ + "/s2";
  const int second = DatagramSocket(second_path);
  ASSERT_GE(second, 0);
  to_close_.push_back(second);
  const int on = 1;
  ASSERT_EQ(setsockopt(second, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  Daemon first_daemon(SrvSock, 16);
  Daemon second_daemon(second, 16);
  const int client = Client(dir_ + "/c");
  ASSERT_GE(client, 0);

  Send(client, Request(16, kDatagramSize));
  std::unique_ptr<ServiceDatagram> dg;
  ASSERT_EQ(uds_receive(SrvSock, &dg), 0);
  ASSERT_EQ(CheckReplyRoute(routes_, dg.get()), RouteProblem::kNone);
  first_daemon.Take(std::move(dg));  // no key worker runs: it waits
  EXPECT_EQ(first_daemon.Counts().waiting, 1u);
  EXPECT_EQ(second_daemon.Counts().waiting, 0u);

  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, second_path.c_str(), sizeof to.sun_path - 1);
  const std::vector<uint8_t> ping = Request(99, 16);
  ASSERT_EQ(
      sendto(client, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(ping.size()));
  ASSERT_EQ(uds_receive(second, &dg), 0);
  ASSERT_EQ(CheckReplyRoute(routes_, dg.get()), RouteProblem::kNone);
  second_daemon.Take(std::move(dg));
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  uint8_t reply[kDatagramSize];
  sockaddr_un from{};
  socklen_t from_length = sizeof from;
  ASSERT_EQ(
      recvfrom(client, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_length),
      static_cast<ssize_t>(kDatagramSize));
  EXPECT_EQ(std::string(from.sun_path), second_path);
  EXPECT_EQ(LoadLe32(reply), static_cast<uint32_t>(kResultUnknownKind));
  EXPECT_EQ(first_daemon.Counts().waiting, 1u);
}

TEST_F(DatagramPathTest, ReplyToUnboundSenderFailsAndDaemonGoesOn) {
  const int unbound = Client("", false);
  ASSERT_GE(unbound, 0);
  Send(unbound, Request(99, 16));
  std::unique_ptr<ServiceDatagram> dg;
  ASSERT_EQ(uds_receive(SrvSock, &dg), 0);
  ASSERT_NE(dg, nullptr);
  dg->reply_len = static_cast<int32_t>(kDatagramSize);
  EXPECT_EQ(uds_write_socket(SrvSock, *dg), -1);

  // The next client is still served.
  const int client = Client("");
  Send(client, Request(99, 16));
  ServeOne();
  EXPECT_EQ(Reply(client).size(), kDatagramSize);
}

// The main loop's receive: a waiting datagram comes back at once; an idle
// socket runs the liveness checks each time its receive timeout passes and
// ends the wait when they say so; a receive that fails ends it as well.
TEST_F(DatagramPathTest, ReceiveWaitsRunsLivenessChecksWhenIdleAndReportsFailure) {
  const timeval short_idle{0, 100 * 1000};
  ASSERT_EQ(setsockopt(SrvSock, SOL_SOCKET, SO_RCVTIMEO, &short_idle, sizeof short_idle), 0);

  const int client = Client("");
  const std::vector<uint8_t> request = Request(99, 40);
  Send(client, request);
  std::unique_ptr<ServiceDatagram> dg;
  ASSERT_EQ(uds_receive(SrvSock, &dg), 0);
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(std::memcmp(dg->body, request.data(), request.size()), 0);

  // Idle, with the watched process a zombie: the checks end the wait.
  const pid_t saved = thread_manager_pid;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  thread_manager_pid = child;
  dg.reset();
  EXPECT_EQ(uds_receive(SrvSock, &dg), kReceiveEnd);
  EXPECT_EQ(dg, nullptr);
  waitpid(child, nullptr, 0);
  thread_manager_pid = saved;

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  to_close_.push_back(pipe_fds[0]);
  to_close_.push_back(pipe_fds[1]);
  CapturedStdout output;
  EXPECT_EQ(uds_receive(pipe_fds[0], &dg), kReceiveFailed);
  EXPECT_TRUE(FlushLogSinks(std::chrono::seconds(5)));
  EXPECT_EQ(output.Text(), "<Main thread> Recvfrom failed: Socket operation on non-socket \n");
}

// Descriptors open in this process now.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// Sends `request` from `client` to `to` with `count` descriptors attached
// (copies of one, each arrives as a descriptor of its own).
void SendWithDescriptors(int client, const std::string& to, const std::vector<uint8_t>& request,
                         std::size_t count, int fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, to.c_str(), sizeof address.sun_path - 1);
  const std::vector<int> fds(count, fd);
  std::vector<unsigned char> control(CMSG_SPACE(count * sizeof(int)));
  iovec data{const_cast<uint8_t*>(request.data()), request.size()};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = sizeof address;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* part = CMSG_FIRSTHDR(&message);
  part->cmsg_level = SOL_SOCKET;
  part->cmsg_type = SCM_RIGHTS;
  part->cmsg_len = CMSG_LEN(count * sizeof(int));
  std::memcpy(CMSG_DATA(part), fds.data(), count * sizeof(int));
  ASSERT_EQ(sendmsg(client, &message, 0), static_cast<ssize_t>(request.size()))
      << std::strerror(errno);
}

// Whatever a sender passes along, the receive leaves the daemon's descriptor
// table as it was, up to the most one message can carry, and the sender's
// credentials still come through beside the descriptors.
TEST_F(DatagramPathTest, AWakeDescriptorEndsTheWaitButNeverHidesAQueuedDatagram) {
  // A wait far longer than the test: only the wake descriptor can end it.
  const timeval long_idle{60, 0};
  ASSERT_EQ(setsockopt(SrvSock, SOL_SOCKET, SO_RCVTIMEO, &long_idle, sizeof long_idle), 0);
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  to_close_.push_back(wake[0]);
  to_close_.push_back(wake[1]);
  ASSERT_EQ(write(wake[1], "w", 1), 1);

  // A datagram that waits already is taken first.
  const int client = Client("");
  const std::vector<uint8_t> request = Request(99, 40);
  Send(client, request);
  std::unique_ptr<ServiceDatagram> dg;
  ASSERT_EQ(uds_receive(SrvSock, &dg, nullptr, wake[0]), 0);
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(std::memcmp(dg->body, request.data(), request.size()), 0);

  // Then the wake descriptor ends the wait at once; it is left unread.
  dg.reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(uds_receive(SrvSock, &dg, nullptr, wake[0]), kReceiveInterrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(dg, nullptr);
  pollfd still{wake[0], POLLIN, 0};
  EXPECT_EQ(poll(&still, 1, 0), 1);

  // Made readable while the wait runs, it ends it too.
  char byte;
  ASSERT_EQ(read(wake[0], &byte, 1), 1);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    usleep(200 * 1000);
    _exit(write(wake[1], "w", 1) == 1 ? 0 : 1);
  }
  EXPECT_EQ(uds_receive(SrvSock, &dg, nullptr, wake[0]), kReceiveInterrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  waitpid(writer, nullptr, 0);
}

TEST_F(DatagramPathTest, PassedDescriptorsAreClosedOnReceipt) {
  const int on = 1;
  ASSERT_EQ(setsockopt(SrvSock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  const int client = Client("");
  int passed[2];
  ASSERT_EQ(pipe(passed), 0);
  to_close_.push_back(passed[0]);
  to_close_.push_back(passed[1]);
  const std::vector<uint8_t> request = Request(99, 64);
  for (const std::size_t count : {1, 4, 253}) {
    SCOPED_TRACE(count);
    const int before = OpenDescriptorCount();
    SendWithDescriptors(client, server_path_, request, count, passed[0]);
    std::unique_ptr<ServiceDatagram> dg;
    ASSERT_EQ(uds_receive(SrvSock, &dg), 0);
    ASSERT_NE(dg, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(std::memcmp(dg->body, request.data(), request.size()), 0);
    EXPECT_EQ(dg->sender_cred.pid, getpid());
    EXPECT_EQ(dg->sender_cred.uid, getuid());
  }
}

// A receiver whose control buffer is too small gets only the descriptors
// that fit (the kernel drops the rest and sets MSG_CTRUNC): those must be
// closed too.
TEST_F(DatagramPathTest, DescriptorsOfATruncatedControlPartAreClosed) {
  const int client = Client("");
  int passed[2];
  ASSERT_EQ(pipe(passed), 0);
  to_close_.push_back(passed[0]);
  to_close_.push_back(passed[1]);
  const int before = OpenDescriptorCount();
  SendWithDescriptors(client, server_path_, Request(99, 16), 8, passed[1]);

  uint8_t body[kDatagramSize];
  iovec data{body, sizeof body};
  // The sender's credentials come first (the socket asks for them), then
  // room for three of the eight descriptors.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(3 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ASSERT_GT(recvmsg(SrvSock, &message, MSG_CMSG_CLOEXEC), 0);
  EXPECT_NE(message.msg_flags & MSG_CTRUNC, 0);
  EXPECT_GT(OpenDescriptorCount(), before);  // some did arrive
  ClosePassedDescriptors(&message);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// The idle check must find the state of the watched process on a kernel that
// puts other lines between the name and the state line.
TEST(ThreadManagerHandlerTest, DetectsZombieOnly) {
  const pid_t saved = thread_manager_pid;

  thread_manager_pid = 0;  // no such process: the check passes
  EXPECT_EQ(thread_manager_handler(), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  thread_manager_pid = child;
  EXPECT_EQ(thread_manager_handler(), 0);

  kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // leaves a zombie
  EXPECT_EQ(thread_manager_handler(), -1);

  waitpid(child, nullptr, 0);
  thread_manager_pid = saved;
}

}  // namespace
}  // namespace korvelin
