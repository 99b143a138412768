/*
 * Rate-limits log lines per user. Pass decides, under the mutex, whether a line fits the user's
 * budget for the current interval; lines over budget are counted and only the latest is kept.
 * Flush reports the pending counts of users whose interval has ended, then Forget drops users with
 * nothing pending and an ended interval, which also frees room when Pass finds kUsers entries.
 */
#include "daemon/user_lines.h"

#include <utility>

namespace korvelin {
namespace {

std::string LeftOut(uid_t uid, uint64_t count) {
  return std::to_string(count) + " more from user " + std::to_string(uid) + " left out";
}

}  // namespace

UserLines::UserLines(std::size_t per_interval, Clock::duration interval)
    : per_interval_(per_interval), interval_(interval) {}

std::string UserLines::Pass(uid_t uid, std::string line, Clock::time_point now) {
  MutexLock lock(&mutex_);
  auto found = users_.find(uid);
  if (found == users_.end()) {
    if (users_.size() >= kUsers) Forget(now);
    // Still full of users inside their interval: a new one waits its turn.
    if (users_.size() >= kUsers) return {};
    User fresh;
    fresh.start = now;
    found = users_.emplace(uid, std::move(fresh)).first;
  }
  User& user = found->second;
  // Intervals restart at the first line after one ends, not on a fixed grid: with a 10 s interval
  // started at 0, a line at 13 s starts the next one at 13 s.
  if (now - user.start >= interval_) {
    user.start = now;
    user.written = 0;
  }
  // With per_interval 3, the fourth line of an interval is counted and only its text is kept.
  if (user.written >= per_interval_) {
    ++user.left_out;
    user.last_left_out = std::move(line);
    return {};
  }
  ++user.written;
  if (user.left_out != 0) {
    line += " (" + LeftOut(uid, user.left_out) + ")";
    user.left_out = 0;
    user.last_left_out.clear();
  }
  return line;
}

std::vector<std::string> UserLines::Flush(Clock::time_point now) {
  MutexLock lock(&mutex_);
  std::vector<std::string> lines;
  for (auto& [uid, user] : users_) {
    // A count still inside its interval waits, since the user's next written line carries it.
    if (user.left_out == 0 || now - user.start < interval_) continue;
    lines.push_back(LeftOut(uid, user.left_out) + ", the last: " + user.last_left_out);
    user.left_out = 0;
    user.last_left_out.clear();
  }
  Forget(now);
  return lines;
}

void UserLines::Forget(Clock::time_point now) {
  std::erase_if(users_, [&](const auto& entry) {
    // Users with a pending count are kept so that count is never lost.
    return entry.second.left_out == 0 && now - entry.second.start >= interval_;
  });
}

}  // namespace korvelin
