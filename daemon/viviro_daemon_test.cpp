// The single-instance guard on a private IPC key: who may take it, and that
// the kernel gives it back whenever its holder ends.

#include "daemon/viviro_daemon.h"

#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "key/wire.h"
#include "testing/captured_stdout.h"
#include "testing/request_testing.h"

namespace korvelin {
namespace {

class InstanceGuardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const int id = semget(key_, 0, 0);
    if (id != -1) semctl(id, 0, IPC_RMID);
  }

  // Runs ChkDaemonInstance in a child process (optionally as another user)
  // and returns its result; the child's stdout goes to `output`.
  int InChild(uid_t uid = 0, std::string* output = nullptr) {
    int out[2];
    if (pipe(out) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      setvbuf(stdout, nullptr, _IONBF, 0);
      if (uid != 0 && setuid(uid) != 0) _exit(100);
      _exit(ChkDaemonInstance(key_));
    }
    close(out[1]);
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
      if (output) output->append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Unique per test process, far from the daemon's own key.
  const int key_ = 0x4B560000 | (getpid() & 0xFFFF);
};

TEST_F(InstanceGuardTest, SecondHolderIsRefusedUntilFirstEnds) {
  // A holder that ended gives the semaphore back, by normal exit...
  EXPECT_EQ(InChild(), 0);
  EXPECT_EQ(InChild(), 0);

  // ...while a living holder keeps everyone else out, itself included.
  ASSERT_EQ(ChkDaemonInstance(key_), 0);
  EXPECT_EQ(ChkDaemonInstance(key_), 2);
  EXPECT_EQ(InChild(), 2);

  const int id = semget(key_, 0, 0);
  ASSERT_NE(id, -1);
  EXPECT_EQ(semctl(id, 0, GETVAL), 1);
}

TEST_F(InstanceGuardTest, HolderKilledBySigkillGivesItBack) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const char result = static_cast<char>(ChkDaemonInstance(key_));
    (void)!write(ready[1], &result, 1);
    pause();
    _exit(0);
  }
  char result = -1;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(InChild(), 2);

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(InChild(), 0);
}

// Everybody may see the set, only its owner may take it: another user gets
// the "cannot be obtained" answer instead of taking the instance, and so does
// root for a set that another user created first (its owner could change it
// at any time). Nothing is printed: the caller decides what to say.
TEST_F(InstanceGuardTest, SetIsTakenOnlyByItsOwner) {
  ASSERT_EQ(InChild(), 0);
  const int id = semget(key_, 0, 0);
  ASSERT_NE(id, -1);
  semid_ds info{};
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &info), 0);
  EXPECT_EQ(info.sem_perm.mode & 0777, 0644u);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string output;
  EXPECT_EQ(InChild(65534, &output), 1);
  EXPECT_EQ(output, "");

  ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
  const pid_t squatter = fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    if (setuid(65534) != 0) _exit(1);
    _exit(semget(key_, 1, IPC_CREAT | IPC_EXCL | 0666) == -1 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(squatter, &status, 0), squatter);
  ASSERT_EQ(status, 0);
  output.clear();
  EXPECT_EQ(InChild(0, &output), 1);
  EXPECT_EQ(output, "");
  EXPECT_EQ(semctl(semget(key_, 0, 0), 0, GETVAL), 0);  // not taken
}

// What the guess throttle counts: only a failure on a key that ran the
// operation, never a refusal of the daemon's checks; and only a success that
// sent the key's password ends it.
TEST(ReadRequestTargetTest, KeyAndOperationOfBothKindsWithoutTheKeys) {
  KeyParam param{};
  param.OpCode = 26;
  param.Serial = 900000;
  param.Model = 3;
  param.Password = 0x5EC2E7AB;
  testing::ScopedEnvelope envelope(testing::kTestKeyEnvelopeOps);
  const uint8_t nonce[kEnvelopeNonceSize] = {0x01, 0x02, 0x03};
  for (const auto& dg :
       {testing::PlainDatagram(param, 0xA5A5A5A5), testing::SealedDatagram(param, nonce)}) {
    KeyTarget key;
    uint8_t op = 0;
    ASSERT_TRUE(ReadRequestTarget(*dg, &key, &op));
    EXPECT_EQ(key, (KeyTarget{900000, 3}));
    EXPECT_EQ(op, 26);
    KeyTarget without_op;
    EXPECT_TRUE(ReadRequestTarget(*dg, &without_op));
    EXPECT_EQ(without_op, key);
  }
  // A block that does not open, and a kind that names no key, tell nothing.
  auto sealed = testing::SealedDatagram(param, nonce);
  sealed->body[kRequestBlockOffset + 20] ^= 1;
  KeyTarget key;
  uint8_t op = 0;
  EXPECT_FALSE(ReadRequestTarget(*sealed, &key, &op));
  auto other = testing::PlainDatagram(param, 1);
  StoreLe32(other->body, 99);
  EXPECT_FALSE(ReadRequestTarget(*other, &key, &op));
}

TEST(OutcomeOfTest, OnlyFailuresOnTheKeyCount) {
  struct Case {
    int result;
    bool decoded;
    int code;  // of the one key tried; -1: none tried
    KeyOutcome expected;
    uint8_t op = 2;  // a read, which sends the password
  };
  const Case cases[] = {
      {0, true, 0, KeyOutcome::kSucceeded},
      // A success without the password (a check, a compute) proves nothing.
      {0, true, 0, KeyOutcome::kNotCounted, 1},
      {0, true, 0, KeyOutcome::kNotCounted, 4},
      {0, true, 0, KeyOutcome::kSucceeded, 3},
      {0, true, 0, KeyOutcome::kSucceeded, 61},
      {kResultNoKey, true, 10082, KeyOutcome::kFailedOnKey},  // wrong password
      {kResultNoKey, true, 10031, KeyOutcome::kFailedOnKey},  // opening frame
      {kResultNoKey, true, 6, KeyOutcome::kNotCounted},       // range
      {kResultNoKey, true, 6000, KeyOutcome::kNotCounted},    // byte count
      {kResultNoKey, true, 17000, KeyOutcome::kNotCounted},   // model
      {kResultNoKey, true, 18000, KeyOutcome::kNotCounted},   // no such operation
      {kResultNoKey, true, 40, KeyOutcome::kNotCounted},      // not on this key
      {kResultNoKey, true, -1, KeyOutcome::kNotCounted},      // no such key
      {kResultNoKey, false, -1, KeyOutcome::kNotCounted},     // not deciphered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    DispatchReport report;
    report.decoded = c.decoded;
    report.op_code = c.op;
    if (c.code >= 0) report.codes[report.tries++] = c.code;
    EXPECT_EQ(OutcomeOf(c.result, report), c.expected);
  }
}

}  // namespace
}  // namespace korvelin
