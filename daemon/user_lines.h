// Bounds the lines that clients can cause, per user: whoever floods the
// daemon with requests that fail must not flood its output too, nor crowd
// out other users' lines.
//
// Each user may have `per_interval` lines written per interval; further
// lines of that interval are left out and counted. The count goes out with
// the user's next line written, or, when the user falls quiet, as a line of
// its own from Flush once the interval has passed. At most kUsers users are
// remembered; past that, the quiet ones are forgotten first.
//
// Threading: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "key/sync/mutex.h"

namespace korvelin {

class UserLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kUsers = 4096;

  UserLines(std::size_t per_interval, Clock::duration interval);

  UserLines(const UserLines&) = delete;
  UserLines& operator=(const UserLines&) = delete;

  // The line to write for `line` of user `uid` at `now`: `line` itself, with
  // the count of the user's lines left out before it appended, or "" when
  // this one is left out.
  std::string Pass(uid_t uid, std::string line, Clock::time_point now) EXCLUDES(mutex_);

  // A line for every user whose lines were left out and whose interval has
  // passed by `now`, naming the count and the last line left out.
  std::vector<std::string> Flush(Clock::time_point now) EXCLUDES(mutex_);

 private:
  struct User {
    Clock::time_point start;
    std::size_t written = 0;
    uint64_t left_out = 0;
    std::string last_left_out;
  };
  void Forget(Clock::time_point now) REQUIRES(mutex_);

  const std::size_t per_interval_;
  const Clock::duration interval_;
  Mutex mutex_;
  std::unordered_map<uid_t, User> users_ GUARDED_BY(mutex_);
};

}  // namespace korvelin
