#include "daemon/reply_budget.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include "key/request/request.h"

namespace korvelin {
namespace {

// What one unread 1024-byte reply costs the send buffer (measured: about
// 2.3 KB with the kernel's own overhead).
constexpr long kReplyCost = 2304;
constexpr std::size_t kLeastBudget = 8;
constexpr auto kSweepInterval = std::chrono::milliseconds(10);
// Unconnected receivers can be sent to by anyone: a user counts as holding
// replies there only when several of its named sockets do.
constexpr int kUnconnectedHolders = 4;
constexpr std::size_t kMaxDestinations = 4096;
constexpr auto kDestinationLife = std::chrono::seconds(10);
// The backlog is looked at once every so many replies while nobody is being
// counted: a system call per reply would cost more than the rest of a reply
// to a request that needs no key, and this many replies move the backlog by
// far less than the low mark.
constexpr uint32_t kRepliesPerLook = 16;

uint32_t SocketInode(int sock) {
  struct stat info {};
  return fstat(sock, &info) == 0 ? static_cast<uint32_t>(info.st_ino) : 0;
}

int SendBufferBytes(int sock) {
  int buffer = 0;
  socklen_t size = sizeof buffer;
  if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0) buffer = 212992;
  return buffer;
}

}  // namespace

// A quarter of the buffer may be held by anyone before budgets count; the
// budgets of a few busy users fit in the rest.
ReplyBudget::ReplyBudget(int sock, Lister list, Backlog backlog)
    : sock_(sock),
      list_(list),
      backlog_(backlog),
      inode_(SocketInode(sock)),
      low_mark_(SendBufferBytes(sock) / 4),
      budget_(std::max<std::size_t>(
          kLeastBudget, static_cast<std::size_t>(SendBufferBytes(sock) / kReplyCost / 8))) {}

long ReplyBudget::SocketBacklog(int sock) {
  int bytes = 0;
  return ioctl(sock, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

bool ReplyBudget::Admit(const ServiceDatagram& dg, std::string* report) {
  const uid_t uid = dg.sender_cred.uid;
  const bool counting = counting_.load(std::memory_order_relaxed);
  if (!counting && unchecked_.fetch_add(1, std::memory_order_relaxed) % kRepliesPerLook != 0) {
    return true;
  }
  const long backlog = backlog_(sock_);
  const bool low = backlog >= 0 && backlog < low_mark_;
  if (low && !counting) return true;
  MutexLock lock(&mutex_);
  if (low) {
    // Nearly everything has been read: everyone may go on.
    users_.clear();
    counting_.store(false, std::memory_order_relaxed);
    return true;
  }
  counting_.store(true, std::memory_order_relaxed);
  const Clock::time_point now = Clock::now();
  auto [it, added] = users_.try_emplace(uid);
  if (added) it->second.left = budget_;
  if (it->second.left == 0) {
    Sweep(now, report);
    it = users_.find(uid);
  }
  if (it->second.left == 0) {
    ++dropped_;
    return false;
  }
  --it->second.left;
  Remember(dg, now);
  return true;
}

void ReplyBudget::Remember(const ServiceDatagram& dg, Clock::time_point now) {
  std::string name = SocketName(&dg.sender, dg.sender_len);
  if (name.empty()) return;
  if (destinations_.size() >= kMaxDestinations) {
    std::erase_if(destinations_,
                  [&](const auto& d) { return now - d.second.sent > kDestinationLife; });
    if (destinations_.size() >= kMaxDestinations) return;
  }
  destinations_[std::move(name)] = Destination{dg.sender_cred.uid, now};
}

void ReplyBudget::Sweep(Clock::time_point now, std::string* report) {
  if (now - last_sweep_ < kSweepInterval) return;
  last_sweep_ = now;
  std::vector<UnixSocketInfo> sockets;
  if (list_(&sockets) != 0) return;  // nothing learnt: budgets stay as they are

  std::unordered_map<uid_t, int> connected;
  std::unordered_map<uid_t, int> unconnected;
  for (const UnixSocketInfo& s : sockets) {
    if (s.receive_queue == 0 || !s.has_uid) continue;
    if (s.peer_inode == inode_ && inode_ != 0) {
      ++connected[s.uid];
      continue;
    }
    const auto d = destinations_.find(s.name);
    if (d != destinations_.end() && d->second.uid == s.uid) ++unconnected[s.uid];
  }
  for (auto& [uid, user] : users_) {
    const bool holds = connected.count(uid) != 0 ||
                       (unconnected.count(uid) != 0 && unconnected[uid] >= kUnconnectedHolders);
    if (!holds) {
      user.left = budget_;
      user.refused = false;
    } else if (user.left == 0 && !user.refused) {
      user.refused = true;
      if (report != nullptr) {
        *report =
            "Replies to user " + std::to_string(uid) + " dropped until it reads the ones it holds";
      }
    }
  }
}

uint64_t ReplyBudget::Dropped() const {
  MutexLock lock(&mutex_);
  return dropped_;
}

std::size_t ReplyBudget::RefusedUsers() const {
  MutexLock lock(&mutex_);
  return static_cast<std::size_t>(
      std::count_if(users_.begin(), users_.end(), [](const auto& u) { return u.second.refused; }));
}

}  // namespace korvelin
