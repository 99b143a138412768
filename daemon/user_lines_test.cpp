#include "daemon/user_lines.h"

#include <gtest/gtest.h>

namespace korvelin {
namespace {

using Clock = UserLines::Clock;
using std::chrono::milliseconds;

// A flood of one user is cut to its allowance with the count told after;
// another user's lines pass meanwhile.
TEST(UserLinesTest, OneUsersFloodIsCountedAndOthersPass) {
  UserLines lines(2, std::chrono::seconds(1));
  const Clock::time_point t0{};
  EXPECT_EQ(lines.Pass(7, "a", t0), "a");
  EXPECT_EQ(lines.Pass(7, "b", t0), "b");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines.Pass(7, "flood", t0 + milliseconds(i)), "");
  EXPECT_EQ(lines.Pass(8, "other user", t0 + milliseconds(500)), "other user");
  EXPECT_TRUE(lines.Flush(t0 + milliseconds(999)).empty());  // its second is not over

  EXPECT_EQ(lines.Pass(7, "c", t0 + milliseconds(1000)), "c (100 more from user 7 left out)");
  EXPECT_EQ(lines.Pass(7, "d", t0 + milliseconds(1001)), "d");
}

TEST(UserLinesTest, FlushTellsTheCountOfAUserWhoFellQuiet) {
  UserLines lines(1, std::chrono::seconds(1));
  const Clock::time_point t0{};
  EXPECT_EQ(lines.Pass(7, "first", t0), "first");
  EXPECT_EQ(lines.Pass(7, "x1", t0), "");
  EXPECT_EQ(lines.Pass(7, "x2", t0), "");
  const std::vector<std::string> told = lines.Flush(t0 + std::chrono::seconds(1));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "2 more from user 7 left out, the last: x2");
  EXPECT_TRUE(lines.Flush(t0 + std::chrono::seconds(5)).empty());  // told once
  EXPECT_EQ(lines.Pass(7, "later", t0 + std::chrono::seconds(5)), "later");
}

// The users remembered are bounded: many users cannot grow the table, and
// quiet ones make room again.
TEST(UserLinesTest, UsersRememberedAreBounded) {
  UserLines lines(1, std::chrono::seconds(1));
  const Clock::time_point t0{};
  for (uid_t uid = 0; uid < UserLines::kUsers; ++uid) EXPECT_NE(lines.Pass(uid, "x", t0), "");
  EXPECT_EQ(lines.Pass(UserLines::kUsers, "one too many", t0), "");
  EXPECT_EQ(lines.Pass(UserLines::kUsers, "room again", t0 + std::chrono::seconds(1)),
            "room again");
}

}  // namespace
}  // namespace korvelin
