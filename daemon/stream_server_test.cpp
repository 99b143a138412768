// The stream endpoint with real sockets: the submitted requests are
// answered by the test itself, standing in for the daemon's dispatch.

#include "daemon/stream_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "key/sync/mutex.h"

namespace korvelin {
namespace {

// What the server hands on, for the test to answer.
Mutex submitted_mutex;
CondVar submitted_changed(&submitted_mutex);
std::deque<std::unique_ptr<ServiceDatagram>> submitted GUARDED_BY(submitted_mutex);

void Collect(std::unique_ptr<ServiceDatagram> dg) {
  MutexLock lock(&submitted_mutex);
  submitted.push_back(std::move(dg));
  submitted_changed.SignalAll();
}

// Whether a request was handed on within `limit`.
bool WaitForSubmitted(std::chrono::milliseconds limit) REQUIRES(submitted_mutex) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (submitted.empty()) {
    if (!submitted_changed.WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) {
      return !submitted.empty();
    }
  }
  return true;
}

std::unique_ptr<ServiceDatagram> NextSubmitted() {
  MutexLock lock(&submitted_mutex);
  if (!WaitForSubmitted(std::chrono::seconds(5))) return nullptr;
  auto dg = std::move(submitted.front());
  submitted.pop_front();
  return dg;
}

class StreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      MutexLock lock(&submitted_mutex);
      submitted.clear();
    }
    char pattern[] = "/tmp/korvelin-stream-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/s";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 64), 0);
    server_ = std::make_unique<StreamServer>();
    ASSERT_EQ(server_->Start(fd, Collect, std::chrono::milliseconds(300)), 0);
  }
  void TearDown() override {
    server_.reset();
    for (int fd : clients_) close(fd);
    std::system(("rm -rf " + dir_).c_str());
  }

  int Connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    clients_.push_back(fd);
    return fd;
  }

  // Reads exactly `size` bytes within a few seconds; fewer at end of file.
  static std::vector<uint8_t> ReadExactly(int fd, std::size_t size) {
    std::vector<uint8_t> data;
    while (data.size() < size) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 3000) != 1) break;
      uint8_t chunk[4096];
      const ssize_t n = read(fd, chunk, std::min(sizeof chunk, size - data.size()));
      if (n <= 0) break;
      data.insert(data.end(), chunk, chunk + n);
    }
    return data;
  }

  // Answers the next submitted request: its body with `tag` in byte 0.
  void AnswerNext(uint8_t tag) {
    std::unique_ptr<ServiceDatagram> dg = NextSubmitted();
    ASSERT_NE(dg, nullptr);
    dg->body[0] = tag;
    server_->Reply(dg->stream_id, dg->body);
  }

  std::string dir_, path_;
  std::unique_ptr<StreamServer> server_;
  std::vector<int> clients_;
};

std::vector<uint8_t> Request(uint8_t fill) {
  return std::vector<uint8_t>(kDatagramSize, fill);
}

// Requests written in pieces and several at once are taken whole, one at a
// time, with the peer's credentials, and answered in order; descriptors
// passed along are closed.
TEST_F(StreamServerTest, RequestsInPiecesAreAnsweredInOrder) {
  const int fd = Connect();
  std::vector<uint8_t> two = Request(1);
  const std::vector<uint8_t> second = Request(2);
  two.insert(two.end(), second.begin(), second.end());
  // The first 10 bytes with a descriptor along, the rest in one write.
  int passed[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, passed), 0);
  iovec part{two.data(), 10};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &passed[0], sizeof(int));
  ASSERT_EQ(sendmsg(fd, &message, 0), 10);
  close(passed[0]);
  ASSERT_EQ(write(fd, two.data() + 10, two.size() - 10), static_cast<ssize_t>(two.size() - 10));

  std::unique_ptr<ServiceDatagram> first = NextSubmitted();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->body[0], 1);
  EXPECT_EQ(first->body[kDatagramSize - 1], 1);
  EXPECT_TRUE(first->sender_cred_known);
  EXPECT_EQ(first->sender_cred.uid, getuid());
  EXPECT_EQ(first->sender_cred.pid, getpid());
  EXPECT_NE(first->stream_id, 0u);
  // The second is not taken before the first is answered.
  {
    MutexLock lock(&submitted_mutex);
    EXPECT_FALSE(WaitForSubmitted(std::chrono::milliseconds(100)));
  }
  first->body[0] = 0xA1;
  server_->Reply(first->stream_id, first->body);
  AnswerNext(0xA2);

  const std::vector<uint8_t> replies = ReadExactly(fd, 2 * kDatagramSize);
  ASSERT_EQ(replies.size(), 2 * kDatagramSize);
  EXPECT_EQ(replies[0], 0xA1);
  EXPECT_EQ(replies[kDatagramSize], 0xA2);
  EXPECT_EQ(replies[kDatagramSize + 1], 2);
  // The server closed the end passed to it: the test's end has no peer.
  EXPECT_EQ(send(passed[1], "x", 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);
  close(passed[1]);
}

TEST_F(StreamServerTest, AHalfRecordIsClosedAfterTheStallTime) {
  const int fd = Connect();
  const std::vector<uint8_t> half(kDatagramSize / 2, 7);
  ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ReadExactly(fd, 1).empty());  // end of file, no reply
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(server_->Counts().stalled, 1u);
  EXPECT_EQ(server_->Counts().connections, 0u);
}

// One user gets kStreamConnectionsPerUser connections; the next is closed
// at once and counted, and the others still serve.
TEST_F(StreamServerTest, ConnectionsOfOneUserAreBounded) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < kStreamConnectionsPerUser; ++i) fds.push_back(Connect());
  const int over = Connect();
  EXPECT_TRUE(ReadExactly(over, 1).empty());
  EXPECT_EQ(server_->Counts().refused, 1u);
  EXPECT_EQ(server_->Counts().connections, kStreamConnectionsPerUser);

  const std::vector<uint8_t> request = Request(9);
  ASSERT_EQ(write(fds.back(), request.data(), request.size()), static_cast<ssize_t>(kDatagramSize));
  AnswerNext(0x55);
  const std::vector<uint8_t> reply = ReadExactly(fds.back(), kDatagramSize);
  ASSERT_EQ(reply.size(), kDatagramSize);
  EXPECT_EQ(reply[0], 0x55);
}

// A reply for a connection that has gone finds nobody and harms nothing.
TEST_F(StreamServerTest, AReplyAfterThePeerLeftIsDropped) {
  const int fd = Connect();
  const std::vector<uint8_t> request = Request(3);
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(kDatagramSize));
  std::unique_ptr<ServiceDatagram> dg = NextSubmitted();
  ASSERT_NE(dg, nullptr);
  close(fd);
  clients_.pop_back();
  for (int i = 0; i < 50 && server_->Counts().connections != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server_->Counts().connections, 0u);
  server_->Reply(dg->stream_id, dg->body);

  const int next = Connect();
  ASSERT_EQ(write(next, request.data(), request.size()), static_cast<ssize_t>(kDatagramSize));
  AnswerNext(0x66);
  EXPECT_EQ(ReadExactly(next, kDatagramSize).size(), kDatagramSize);
}

}  // namespace
}  // namespace korvelin
