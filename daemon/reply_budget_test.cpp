// The reply budget: nothing counts while replies are read; under a backlog a
// user whose sockets hold the daemon's replies is refused once its budget is
// spent, others are not, and reading again lifts it. The socket listing finds
// a connected receiver that does not read.

#include "daemon/reply_budget.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "key/request/request.h"

namespace korvelin {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kHolder = 65534;
constexpr uid_t kReader = 1000;

// What the fakes report; one test at a time.
long backlog = 0;
std::vector<UnixSocketInfo> listing;
int listings = 0;

long FakeBacklog(int) {
  return backlog;
}
int FakeList(std::vector<UnixSocketInfo>* sockets) {
  ++listings;
  *sockets = listing;
  return 0;
}

class ReplyBudgetTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair_), 0);
    struct stat info {};
    fstat(pair_[0], &info);
    inode_ = static_cast<uint32_t>(info.st_ino);
    backlog = 0;
    listing.clear();
    listings = 0;
  }
  void TearDown() override {
    close(pair_[0]);
    close(pair_[1]);
  }
  static ServiceDatagram From(uid_t uid) {
    ServiceDatagram dg{};
    dg.sender_cred.uid = uid;
    return dg;
  }
  // Admits replies to `uid` until one is refused; how many went.
  static std::size_t AdmittedUntilRefused(ReplyBudget* budget, uid_t uid, std::size_t most) {
    const ServiceDatagram dg = From(uid);
    for (std::size_t n = 0; n < most; ++n) {
      if (!budget->Admit(dg)) return n;
      std::this_thread::sleep_for(1ms);  // lets the listing be looked at again
    }
    return most;
  }

  int pair_[2];
  uint32_t inode_ = 0;
};

TEST_F(ReplyBudgetTest, BelowTheLowMarkEveryReplyGoesWithoutLooking) {
  ReplyBudget budget(pair_[0], FakeList, FakeBacklog);
  backlog = budget.low_mark() - 1;
  EXPECT_EQ(AdmittedUntilRefused(&budget, kHolder, 10 * budget.budget()), 10 * budget.budget());
  EXPECT_EQ(listings, 0);
  EXPECT_EQ(budget.Dropped(), 0u);
}

TEST_F(ReplyBudgetTest, UnderABacklogTheHolderIsRefusedAndTheReaderIsNot) {
  ReplyBudget budget(pair_[0], FakeList, FakeBacklog);
  backlog = budget.low_mark() * 3;
  UnixSocketInfo holder;
  holder.peer_inode = inode_;  // connected to the daemon's socket
  holder.receive_queue = 1024;
  holder.has_uid = true;
  holder.uid = kHolder;
  // Many sockets of one user are still one user.
  listing.assign(50, holder);
  UnixSocketInfo reader = holder;
  reader.uid = kReader;
  reader.receive_queue = 0;
  listing.push_back(reader);

  std::string report;
  EXPECT_EQ(AdmittedUntilRefused(&budget, kHolder, 10 * budget.budget()), budget.budget());
  EXPECT_FALSE(budget.Admit(From(kHolder), &report));
  EXPECT_EQ(AdmittedUntilRefused(&budget, kReader, 3 * budget.budget()), 3 * budget.budget());
  EXPECT_EQ(budget.RefusedUsers(), 1u);
  EXPECT_GE(budget.Dropped(), 2u);

  // Once the holder has read, it gets a whole budget again.
  for (auto& s : listing) s.receive_queue = 0;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(AdmittedUntilRefused(&budget, kHolder, 10 * budget.budget()), 10 * budget.budget());
  EXPECT_EQ(budget.RefusedUsers(), 0u);
}

TEST_F(ReplyBudgetTest, UnconnectedSocketsCountOnlyWhenSeveralOfTheUsersOwnHoldReplies) {
  ReplyBudget budget(pair_[0], FakeList, FakeBacklog);
  backlog = budget.low_mark() * 3;
  // Replies went to four named sockets of the holder...
  std::vector<ServiceDatagram> senders;
  for (int i = 0; i < 4; ++i) {
    ServiceDatagram dg = From(kHolder);
    dg.sender.sun_family = AF_UNIX;
    dg.sender.sun_path[0] = '\0';
    const std::string name = "holder" + std::to_string(i);
    std::memcpy(dg.sender.sun_path + 1, name.data(), name.size());
    dg.sender_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    senders.push_back(dg);
    UnixSocketInfo info;
    info.name = SocketName(&dg.sender, dg.sender_len);
    info.receive_queue = 1024;
    info.has_uid = true;
    info.uid = kHolder;
    listing.push_back(info);
  }
  // ...but one alone holding something (someone else may have sent it) is
  // not enough.
  const auto all = listing;
  listing.resize(1);
  for (std::size_t n = 0; n < 3 * budget.budget(); ++n) {
    ASSERT_TRUE(budget.Admit(senders[n % 4])) << n;
    std::this_thread::sleep_for(1ms);
  }
  listing = all;
  std::this_thread::sleep_for(20ms);
  std::size_t admitted = 0;
  while (admitted < 3 * budget.budget() && budget.Admit(senders[admitted % 4])) {
    ++admitted;
  }
  EXPECT_LE(admitted, budget.budget());
}

// A socket connected to `server`'s address that never reads what it gets.
TEST(UnixSocketsTest, ListingShowsAConnectedReceiverThatDoesNotRead) {
  const int server = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "korvelin-listing-test-" + std::to_string(getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), length), 0);
  const int client = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un client_address{};
  client_address.sun_family = AF_UNIX;
  ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&client_address), sizeof(sa_family_t)), 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(send(client, "x", 1, 0), 1);
  sockaddr_un from{};
  socklen_t from_length = sizeof from;
  char byte;
  ASSERT_EQ(recvfrom(server, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &from_length), 1);
  char reply[1024] = {};
  ASSERT_EQ(sendto(server, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), from_length),
            1024);
  EXPECT_GT(ReplyBudget::SocketBacklog(server), 1024);

  struct stat server_info {};
  fstat(server, &server_info);
  std::vector<UnixSocketInfo> sockets;
  ASSERT_EQ(ListUnixSockets(&sockets), 0);
  int found = 0;
  for (const UnixSocketInfo& s : sockets) {
    if (s.peer_inode != server_info.st_ino) continue;
    ++found;
    EXPECT_EQ(s.receive_queue, 1024u);
    EXPECT_TRUE(s.has_uid);
    EXPECT_EQ(s.uid, geteuid());
    EXPECT_EQ(s.name, SocketName(&from, from_length));
  }
  EXPECT_EQ(found, 1);
  close(client);
  close(server);
}

}  // namespace
}  // namespace korvelin
