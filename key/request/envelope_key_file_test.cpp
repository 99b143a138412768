// The daemon's key file checks: every kind of file that someone other than
// root or the daemon's user could have placed or changed is refused, with the
// check that failed; a FIFO does not hold the caller up; the modes an
// administrator is told to use work.

#include "key/request/envelope_key_file.h"

#include "key/request/envelope.h"
#include "korvelin_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace korvelin {
namespace {

// Hex key text with a trailing newline; the tests check only the last byte read, 0xFF, to see that
// the whole key was loaded.
constexpr char kKeyText[] = "00112233445566778899aabbccddeeff\n";

// Each test gets a fresh directory from mkdtemp, removed with rm -rf in TearDown.
class DaemonKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "daemon_key_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/envelope.key";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  void WriteKey(const std::string& path, mode_t mode) {
    // The mode is set by chmod after writing, so it is exact whatever the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kKeyText;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // What OpenDaemonEnvelopeKeyFile says of path_ ("open" when it gives a
  // descriptor, which is closed).
  std::string Refused() {
    // A sentinel that is not empty shows whether OpenDaemonEnvelopeKeyFile clears `refused`
    // itself; on success it must come back empty.
    std::string refused = "not set";
    const int fd = OpenDaemonEnvelopeKeyFile(path_.c_str(), &refused);
    if (fd < 0) return refused;
    close(fd);
    EXPECT_EQ(refused, "");
    return "open";
  }

  std::string dir_, path_;
};

TEST_F(DaemonKeyFileTest, AcceptsPrivateAndGroupReadableFiles) {
  // Owner- or group-readable modes with no permission for others; each must open and also load
  // through the real one-minute-limited path.
  for (mode_t mode : {0600, 0640, 0400, 0440}) {
    WriteKey(path_, mode);
    EXPECT_EQ(Refused(), "open") << std::oct << mode;
    std::array<uint8_t, kEnvelopeKeySize> key{};
    EXPECT_EQ(LoadDaemonEnvelopeKey(path_.c_str(), key.data()), kEnvelopeOk);
    EXPECT_EQ(key[15], 0xFF);
  }
}

TEST_F(DaemonKeyFileTest, RefusesFilesOthersCouldPlaceChangeOrRead) {
  struct Case {
    mode_t mode;
    const char* refused;
  };
  // 0620 and 0602 fail on group and other write; 0644 has no stray write bit, so it fails only on
  // the read check.
  for (const Case& c :
       {Case{0666, "is writable by other users"}, Case{0620, "is writable by other users"},
        Case{0602, "is writable by other users"}, Case{0644, "is readable by every user"}}) {
    WriteKey(path_, c.mode);
    EXPECT_EQ(Refused(), c.refused) << std::oct << c.mode;
  }
  // path_ is reused for each kind of file, so each one is removed before the next is made.
  ASSERT_EQ(unlink(path_.c_str()), 0);

  const std::string target = dir_ + "/real.key";
  WriteKey(target, 0600);
  // The link points at an acceptable file, so only the link itself can cause the refusal.
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(Refused(), "is a symbolic link");
  ASSERT_EQ(unlink(path_.c_str()), 0);

  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(Refused(), "is not a regular file");
  ASSERT_EQ(rmdir(path_.c_str()), 0);

  // Nobody writes to the FIFO: opening must not wait for a writer.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(Refused(), "is not a regular file");
  ASSERT_EQ(unlink(path_.c_str()), 0);

  // The sentinel must be cleared to empty, not kept, for a missing file.
  EXPECT_EQ(Refused(), "") << "a missing file is no refusal";

  // Only root can give the file to another user, so the ownership check is tested only as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  WriteKey(path_, 0600);
  ASSERT_EQ(chown(path_.c_str(), 65534, 0), 0);
  EXPECT_EQ(Refused(), "is owned by user 65534, neither root nor the daemon's user");
}

TEST_F(DaemonKeyFileTest, AFileThatCannotBeUsedIsReportedOnceAMinute) {
  struct Case {
    const char* name;
    mode_t mode;  // 0: no file
    std::string refused;
  };
  for (const Case& c :
       {Case{"missing", 0,
             "does not exist; make one with 'kvctl keyfile new --group korvelin' (as root)"},
        Case{"refused", 0666, "is writable by other users"}}) {
    SCOPED_TRACE(c.name);
    // The result is ignored because the file may already be absent.
    unlink(path_.c_str());
    if (c.mode != 0) WriteKey(path_, c.mode);
    const std::string line = "Envelope key file " + path_ + " refused: " + c.refused + "\n";
    LineLimiter reports(std::chrono::minutes(1));
    const auto at = [](int seconds) {
      return LineLimiter::Clock::time_point(std::chrono::seconds(seconds));
    };
    std::array<uint8_t, kEnvelopeKeySize> key{};
    ::testing::internal::CaptureStdout();
    // Calls at 1000, 1001 and 1059 seconds lie within one minute of the first report, so only one
    // line is expected; the call at 1060, a full minute on, prints a second.
    for (int now : {1000, 1001, 1059}) {
      EXPECT_EQ(LoadDaemonEnvelopeKey(path_.c_str(), key.data(), &reports, at(now)),
                kEnvelopeNoKey);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), line) << "within the minute";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LoadDaemonEnvelopeKey(path_.c_str(), key.data(), &reports, at(1060)), kEnvelopeNoKey);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), line) << "a minute later";
  }
}

TEST(EnvelopeDaemonSide, NoKeyFileMeansNoDecipher) {
  // The real configured path is used; a key file present there would decide the result, so the
  // test is skipped then.
  if (access(KORVELIN_ENVELOPE_KEY_FILE, F_OK) == 0) {
    GTEST_SKIP() << "a key file is installed on this machine";
  }
  std::array<uint8_t, kEnvelopeBlockSize> block{};
  std::array<uint8_t, kRecordSize> record{};
  EnvelopeState state{};
  EXPECT_EQ(DecryptNewDriverInData(block.data(), record.data(), &state), kEnvelopeNoKey);
}

}  // namespace
}  // namespace korvelin
