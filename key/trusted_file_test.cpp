// The trusted-file rule: who may own the file, and that no group or other
// user may write it, whatever else the mode allows.

#include "key/trusted_file.h"

#include <gtest/gtest.h>

namespace korvelin {
namespace {

constexpr uid_t kDaemonUser = 998;
constexpr uid_t kSomeoneElse = 1000;

TEST(TrustedFileTest, OwnerAndWritersDecide) {
  struct Case {
    const char* name;
    uid_t file_owner;
    mode_t mode;
    uid_t trusted_owner;
    int expected;
  };
  const Case cases[] = {
      {"root's, owner writes", 0, S_IFREG | 0644, kDaemonUser, kTrusted},
      {"the trusted user's", kDaemonUser, S_IFREG | 0600, kDaemonUser, kTrusted},
      {"group and others may read", 0, S_IFREG | 0755, 0, kTrusted},
      {"another user's", kSomeoneElse, S_IFREG | 0600, kDaemonUser, kTrustedWrongOwner},
      {"root alone trusted", kDaemonUser, S_IFREG | 0600, 0, kTrustedWrongOwner},
      {"owner checked before mode", kSomeoneElse, S_IFREG | 0666, 0, kTrustedWrongOwner},
      {"group may write", 0, S_IFREG | 0660, 0, kTrustedOthersMayWrite},
      {"others may write", kDaemonUser, S_IFREG | 0602, kDaemonUser, kTrustedOthersMayWrite},
      {"a directory others may write", 0, S_IFDIR | 01777, 0, kTrustedOthersMayWrite},
  };
  for (const Case& c : cases) {
    struct stat info {};
    info.st_uid = c.file_owner;
    info.st_mode = c.mode;
    EXPECT_EQ(CheckTrustedFile(info, c.trusted_owner), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace korvelin
