// The runtime directory check: what the daemon accepts, what it refuses and
// why, and that it never follows a symbolic link.

#include "daemon/runtime_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace korvelin {
namespace {

// Each test gets a fresh top directory; path_ inside it is not created, so every test starts with
// it missing.
class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvelin-rundir-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    path_ = top_ + "/korvelin";
  }
  void TearDown() override { std::system(("rm -rf " + top_).c_str()); }

  std::string top_;
  std::string path_;
};

TEST_F(RuntimeDirTest, CreatesAMissingDirectoryWithMode0755) {
  // umask(0) makes the created mode exactly 0755 so it can be compared bit for bit; the old mask
  // is restored after.
  const mode_t mask = umask(0);
  EXPECT_EQ(PrepareRuntimeDirectory(path_.c_str()), "");
  umask(mask);
  struct stat info {};
  ASSERT_EQ(lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 07777 drops the file-type bits from st_mode.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // A directory that is already there and sound is used as it is.
  EXPECT_EQ(PrepareRuntimeDirectory(path_.c_str()), "");
}

TEST_F(RuntimeDirTest, RefusesWhatOthersCouldChange) {
  const std::string target = top_ + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  // A symbolic link to a real directory is refused rather than followed.
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(PrepareRuntimeDirectory(path_.c_str()), "is a symbolic link");
  ASSERT_EQ(unlink(path_.c_str()), 0);

  struct Case {
    mode_t mode;
    const char* refused;
  };
  // Group write (0775) and other write (0757) are refused; 0700 is accepted.
  for (const Case& c : {Case{0775, "is writable by other users"},
                        Case{0757, "is writable by other users"}, Case{0700, ""}}) {
    // mkdir and then chmod, so the umask cannot change the mode being tested.
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    EXPECT_EQ(PrepareRuntimeDirectory(path_.c_str()), c.refused) << std::oct << c.mode;
    ASSERT_EQ(rmdir(path_.c_str()), 0);
  }

  ASSERT_EQ(close(creat(path_.c_str(), 0644)), 0);
  EXPECT_EQ(PrepareRuntimeDirectory(path_.c_str()), "is not a directory");
  ASSERT_EQ(unlink(path_.c_str()), 0);

  // Handing the directory to another user takes root, so everything below is skipped without it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  // The owner is named when the system knows the user, by number otherwise.
  const passwd* nobody = getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  const std::string nobody_name = nobody->pw_name;
  constexpr uid_t kNameless = 64999;
  // The test needs a uid with no passwd entry, so the message falls back to the number.
  ASSERT_EQ(getpwuid(kNameless), nullptr);
  const std::string advice =
      " already owns the directory (neither root's nor this daemon's user's); stop that daemon, "
      "or start this one as that user";
  for (const auto& [uid, owner] :
       {std::pair<uid_t, std::string>{65534, nobody_name + " (uid 65534)"},
        std::pair<uid_t, std::string>{kNameless, "with uid 64999"}}) {
    // Both owner and group are changed, and the message names the owning user.
    ASSERT_EQ(chown(path_.c_str(), uid, uid), 0);
    EXPECT_EQ(PrepareRuntimeDirectory(path_.c_str()), "a daemon of user " + owner + advice);
  }
}

}  // namespace
}  // namespace korvelin
