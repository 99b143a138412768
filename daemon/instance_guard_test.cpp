// The instance lock in a private directory: one holder at a time, given back
// whenever the holder ends, and a lock file that only the daemon's user can
// open; the owner of a semaphore set as every user can read it.

#include "daemon/instance_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace korvelin {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvelin-lock-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/ziravudoz.lock";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // TakeInstanceLock's result in a child process that ends at once (as
  // `uid` when not 0), with the problem it named.
  int InChild(uid_t uid, std::string* problem) {
    int out[2];
    if (pipe(out) != 0) return -100;
    const pid_t child = fork();
    if (child == 0) {
      if (uid != 0 && setuid(uid) != 0) _exit(100);
      std::string text;
      const int result = TakeInstanceLock(path_.c_str(), &text);
      (void)!write(out[1], text.data(), text.size());
      _exit(result >= 0 ? 0 : -result);
    }
    close(out[1]);
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) problem->append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? -WEXITSTATUS(status) : -100;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(InstanceLockTest, OneHolderUntilItEndsAlsoBySigkill) {
  std::string problem;
  const int held = TakeInstanceLock(path_.c_str(), &problem);
  ASSERT_GE(held, 0) << problem;
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Another open of the file cannot take it, in this process or another.
  EXPECT_EQ(TakeInstanceLock(path_.c_str(), &problem), kInstanceLockHeld);
  EXPECT_EQ(InChild(0, &problem), kInstanceLockHeld);
  close(held);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    std::string ignored;
    const char taken = TakeInstanceLock(path_.c_str(), &ignored) >= 0 ? 1 : 0;
    (void)!write(ready[1], &taken, 1);
    pause();
    _exit(0);
  }
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(InChild(0, &problem), kInstanceLockHeld);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(InChild(0, &problem), 0);
}

// What someone could have left at the path is refused or made private.
TEST_F(InstanceLockTest, RefusesLinksAndSpecialFilesAndClosesAnOpenFile) {
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), path_.c_str()), 0);
  std::string problem;
  EXPECT_EQ(TakeInstanceLock(path_.c_str(), &problem), -1);
  EXPECT_EQ(problem, "is a symbolic link");
  struct stat info {};
  EXPECT_NE(lstat((dir_ + "/elsewhere").c_str(), &info), 0) << "followed the link";

  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  problem.clear();
  EXPECT_EQ(TakeInstanceLock(path_.c_str(), &problem), -1);
  EXPECT_EQ(problem, "is not a regular file");

  ASSERT_EQ(unlink(path_.c_str()), 0);
  const int loose = open(path_.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(loose, 0);
  close(loose);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  const int held = TakeInstanceLock(path_.c_str(), &problem);
  ASSERT_GE(held, 0) << problem;
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  close(held);
}

// Another user can neither open the daemon's lock file nor create one in a
// directory that is not its own, so it cannot hold the lock.
TEST_F(InstanceLockTest, AnotherUserCannotOpenIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string problem;
  EXPECT_EQ(InChild(65534, &problem), -1);
  EXPECT_EQ(problem, "Permission denied");
  const int held = TakeInstanceLock(path_.c_str(), &problem);
  ASSERT_GE(held, 0);
  problem.clear();
  EXPECT_EQ(InChild(65534, &problem), -1);
  EXPECT_EQ(problem, "Permission denied");
  close(held);
}

TEST(SemaphoreSetOwnerTest, NamesTheOwnerOfAnExistingSet) {
  const int key = 0x4B570000 | (getpid() & 0xFFFF);
  uid_t owner = 12345;
  EXPECT_EQ(SemaphoreSetOwner(key, &owner), -1);
  const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(id, -1);
  EXPECT_EQ(SemaphoreSetOwner(key, &owner), 0);
  EXPECT_EQ(owner, geteuid());
  semctl(id, 0, IPC_RMID);

  EXPECT_EQ(DescribeUser(0), "user 0 (root)");
  EXPECT_EQ(DescribeUser(4123456789u), "user 4123456789");
}

}  // namespace
}  // namespace korvelin
