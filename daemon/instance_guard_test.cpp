// The instance lock in a private directory: one holder at a time, given back
// whenever the holder ends, a lock file that only the daemon's user can open
// and one that another user's daemon left behind; the owner of a semaphore
// set as every user can read it.

#include "daemon/instance_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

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

// A lock file that root's daemon left in a directory handed to the service
// user since: replaced when nobody holds it, another daemon when somebody
// does; and however many starts race for it, one takes it.
class LeftLockTest : public InstanceLockTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    InstanceLockTest::SetUp();
    ASSERT_EQ(chown(dir_.c_str(), kServiceUser, kServiceUser), 0);
  }

  void LeaveRootsLock() {
    const int fd = open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  std::vector<std::string> DirectoryEntries() {
    std::vector<std::string> names;
    DIR* dir = opendir(dir_.c_str());
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
  }

  static constexpr uid_t kServiceUser = 65534;
};

TEST_F(LeftLockTest, TheDirectorysOwnerReplacesAnUnheldOneAndMeetsAHeldOne) {
  LeaveRootsLock();
  struct stat left {};
  ASSERT_EQ(stat(path_.c_str(), &left), 0);
  std::string problem;
  const int held = TakeInstanceLock(path_.c_str(), &problem);
  ASSERT_GE(held, 0) << problem;
  EXPECT_EQ(InChild(kServiceUser, &problem), kInstanceLockHeld) << problem;
  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, left.st_ino) << "a held lock file was replaced";
  close(held);

  // Open but not locked: keeps its inode number from being given to the
  // new file.
  const int unlocked = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(unlocked, 0);
  problem.clear();
  EXPECT_EQ(InChild(kServiceUser, &problem), 0) << problem;
  close(unlocked);
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, left.st_ino);
  EXPECT_EQ(after.st_uid, kServiceUser);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"ziravudoz.lock"});
}

TEST_F(LeftLockTest, OfStartsRacingForTheLockOneTakesIt) {
  constexpr int kStarts = 8;
  for (const bool left_by_root : {true, false}) {
    SCOPED_TRACE(left_by_root ? "left by root" : "no lock file yet");
    unlink(path_.c_str());
    if (left_by_root) LeaveRootsLock();
    int go[2];
    int results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    pid_t starts[kStarts];
    for (pid_t& start : starts) {
      start = fork();
      ASSERT_GE(start, 0);
      if (start == 0) {
        close(go[1]);
        char result = 'U';
        int lock = -1;
        if (setuid(kServiceUser) == 0) {
          char ignored;
          (void)!read(go[0], &ignored, 1);  // all at once, when the pipe closes
          std::string text;
          lock = TakeInstanceLock(path_.c_str(), &text);
          result = lock >= 0 ? 'T' : lock == kInstanceLockHeld ? 'H' : 'F';
        }
        (void)!write(results[1], &result, 1);
        if (lock >= 0) pause();
        _exit(0);
      }
    }
    close(go[0]);
    close(go[1]);
    close(results[1]);
    std::string got;
    char result;
    while (got.size() < kStarts && read(results[0], &result, 1) == 1) got += result;
    close(results[0]);
    for (pid_t start : starts) {
      kill(start, SIGKILL);
      waitpid(start, nullptr, 0);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, "HHHHHHHT");
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"ziravudoz.lock"});
  }
}

TEST(LocksListFileTest, MatchesDeviceAndInodeOfEveryKindOfLine) {
  const std::string locks =
      "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF\n"
      "2: POSIX  ADVISORY  READ 99 103:02:777 0 EOF\n"
      "2: -> POSIX  ADVISORY  WRITE 100 103:02:777 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 1240 00:1b:42 0 EOF\n"
      "4: OFDLCK ADVISORY  WRITE -1 08:01:9 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 1250 <none>:0 0 EOF\n";
  struct Case {
    unsigned major_number;
    unsigned minor_number;
    ino_t inode;
    bool listed;
  };
  const Case cases[] = {
      {0, 0x1a, 5678, true},   {0, 0x1a, 567, false},  // a prefix of the inode
      {0, 0x1a, 56789, false},                         // longer than it
      {0, 0x1a, 1234, false},                          // the holder's pid
      {0, 26, 5678, true},                             // the minor number is hex
      {0x103, 2, 777, true},                           // so is the major
      {103, 2, 777, false},    {0, 0x1b, 42, true},    // only a waiter is listed: somebody holds it
      {8, 1, 9, true},         {8, 2, 9, false},      {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocksListFile(locks, makedev(c.major_number, c.minor_number), c.inode), c.listed)
        << c.major_number << ":" << c.minor_number << ":" << c.inode;
  }
  EXPECT_FALSE(LocksListFile("", makedev(0, 0x1a), 5678));
}

TEST(JudgeUnopenableLockTest, ReplacesOnlyAnUnheldFileInItsOwnDirectory) {
  constexpr uid_t kDaemonUser = 995;
  const std::string locks = "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF\n";
  const auto entry = [](mode_t type, uid_t owner, ino_t inode) {
    struct stat info {};
    info.st_mode = type | 0600;
    info.st_uid = owner;
    info.st_dev = makedev(0, 0x1a);
    info.st_ino = inode;
    return info;
  };
  struct Case {
    const char* name;
    struct stat dir;
    struct stat file;
    UnopenableLock verdict;
  };
  const Case cases[] = {
      {"own directory, unheld", entry(S_IFDIR, kDaemonUser, 2), entry(S_IFREG, 0, 99),
       UnopenableLock::kReplace},
      {"own directory, held", entry(S_IFDIR, kDaemonUser, 2), entry(S_IFREG, 0, 5678),
       UnopenableLock::kHeld},
      {"root's directory, unheld", entry(S_IFDIR, 0, 2), entry(S_IFREG, 0, 99),
       UnopenableLock::kRefuse},
      {"root's directory, held", entry(S_IFDIR, 0, 2), entry(S_IFREG, 0, 5678),
       UnopenableLock::kRefuse},
      {"a FIFO", entry(S_IFDIR, kDaemonUser, 2), entry(S_IFIFO, 0, 99), UnopenableLock::kRefuse},
      {"a directory", entry(S_IFDIR, kDaemonUser, 2), entry(S_IFDIR, 0, 99),
       UnopenableLock::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeUnopenableLock(c.dir, c.file, kDaemonUser, locks), c.verdict) << c.name;
  }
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
