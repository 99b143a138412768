// The policy in force: decisions that read the request only when a policy
// has to decide, refusals counted per rule, reloads that keep the policy in
// force when a file fails, and rule references kept short.

#include "daemon/access_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace korvelin {
namespace {

// A uid other than 0, so that the policy has to decide; the rules below name it as uid:65534.
constexpr uid_t kNobody = 65534;

// Each test starts and ends with no policy in force, and uses its own temporary directory as the
// policy directory.
class AccessControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loader refuses files and directories not owned by root, so these tests can only run as
    // root.
    if (geteuid() != 0) GTEST_SKIP() << "policy files must be root's";
    ResetAccessControl();
    char pattern[] = "/tmp/access-control-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    ResetAccessControl();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& text, mode_t mode = 0644) {
    const std::string path = dir_ + "/access.conf";
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    // The file is made anew and then given `mode`, so a test can write one that group and others
    // may write.
    chmod(path.c_str(), mode);
  }
  // Asks for `op` on key 900000 (model 3); counts the reads of the request.
  bool Allowed(uid_t uid, uint8_t op, std::string* rule) {
    // The lambda is the read_target; reads_ shows whether and how often AccessAllowed asked for
    // the request.
    return AccessAllowed(
        uid,
        [&] {
          ++reads_;
          return policy::Target{true, 900000, 3, op};
        },
        rule);
  }
  std::string dir_;
  int reads_ = 0;
};

TEST_F(AccessControl, WithoutAPolicyOrForRootTheRequestIsNotRead) {
  std::string rule = "untouched";
  // SetUp reset the policy, so nothing is in force and the request is allowed without being read.
  EXPECT_TRUE(Allowed(kNobody, 3, &rule));
  Write("deny * * *\n");
  std::vector<policy::Problem> problems;
  ASSERT_EQ(LoadAccessPolicy(dir_, &problems), 0);
  EXPECT_TRUE(Allowed(0, 3, &rule));
  EXPECT_EQ(reads_, 0);
  EXPECT_EQ(rule, "untouched");
  EXPECT_FALSE(Allowed(kNobody, 3, &rule));
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(rule, dir_ + "/access.conf:1");
}

TEST_F(AccessControl, RefusalsAreCountedPerRuleAndReloadsKeepThePolicyOnFailure) {
  // The expectations below take op 2 as a read, op 3 as a write and op 1 as neither.
  Write("allow uid:65534 * read\ndeny uid:65534 * write\n");
  std::vector<policy::Problem> problems;
  ASSERT_EQ(LoadAccessPolicy(dir_, &problems), 0);
  std::string rule;
  EXPECT_TRUE(Allowed(kNobody, 2, &rule));
  EXPECT_FALSE(Allowed(kNobody, 3, &rule));
  EXPECT_FALSE(Allowed(kNobody, 3, &rule));
  // Op 1 matches neither rule, so it is refused with an empty rule and counted as unmatched.
  EXPECT_FALSE(Allowed(kNobody, 1, &rule));  // no rule
  EXPECT_EQ(rule, "");
  PolicyView view = CurrentPolicyView();
  EXPECT_EQ(view.files, std::vector<std::string>{dir_ + "/access.conf"});
  ASSERT_EQ(view.rules.size(), 2u);
  EXPECT_EQ(view.rules[0].refusals, 0u);
  EXPECT_EQ(view.rules[1].refusals, 2u);
  EXPECT_EQ(view.unmatched_refusals, 1u);
  EXPECT_EQ(view.refused, 3u);
  const double loaded = view.loaded_unix;
  EXPECT_GT(loaded, 0);

  // Two ways a reload fails: a rule missing its OPERATIONS field, and a well-formed file that
  // group and others may write.
  const std::pair<const char*, mode_t> broken[] = {{"allow * *\n", 0644}, {"allow * * *\n", 0666}};
  for (const auto& [text, mode] : broken) {
    Write(text, mode);
    std::string line;
    EXPECT_EQ(ReloadAccessPolicy(dir_, &line), -1);
    EXPECT_EQ(line.rfind("Access policy not reloaded, the one in force is kept: " + dir_, 0), 0u)
        << line;
    EXPECT_FALSE(Allowed(kNobody, 3, &rule)) << text;  // the old rules still decide
    EXPECT_TRUE(Allowed(kNobody, 2, &rule)) << text;
    view = CurrentPolicyView();
    EXPECT_EQ(view.rules.size(), 2u);
    // An unchanged load time shows the old policy stayed in force.
    EXPECT_EQ(view.loaded_unix, loaded);
    EXPECT_NE(view.reload_error.find(dir_ + "/access.conf"), std::string::npos);
  }

  Write("allow * * *\n");
  std::string line;
  ASSERT_EQ(ReloadAccessPolicy(dir_, &line), 0);
  EXPECT_EQ(line, "Access policy reloaded: 1 rule from 1 file");
  EXPECT_TRUE(Allowed(kNobody, 3, &rule));
  view = CurrentPolicyView();
  EXPECT_EQ(view.reload_error, "");
  // The new policy's counts start at zero.
  EXPECT_EQ(view.rules.at(0).refusals, 0u);
  EXPECT_EQ(view.unmatched_refusals, 0u);
  // The total is 5: the 3 refusals above plus the one op-3 refusal made after each of the two
  // failed reloads.
  EXPECT_EQ(view.refused, 5u);  // since the start, across policies

  // With no file left, the reload succeeds and leaves no policy in force.
  std::filesystem::remove(dir_ + "/access.conf");
  ASSERT_EQ(ReloadAccessPolicy(dir_, &line), 0);
  EXPECT_EQ(line, "Access policy reloaded: no policy file, every user may use every key");
  EXPECT_TRUE(CurrentPolicyView().files.empty());
}

TEST(AccessControlShownRule, LongReferencesKeepTheirEnd) {
  EXPECT_EQ(ShownRule("/etc/korvelin/access.conf:3"), "/etc/korvelin/access.conf:3");
  // A reference of exactly kRuleShownBytes is kept whole.
  const std::string longest(kRuleShownBytes, 'x');
  EXPECT_EQ(ShownRule(longest), longest);
  const std::string shown =
      ShownRule("/etc/korvelin/access.d/" + std::string(100, 'n') + ".conf:12");
  // A longer one becomes "..." followed by its last 61 bytes, 64 in all, so the file's end and the
  // line survive.
  EXPECT_EQ(shown.size(), kRuleShownBytes);
  EXPECT_EQ(shown.substr(0, 3), "...");
  EXPECT_EQ(shown.substr(shown.size() - 8), ".conf:12");
}

}  // namespace
}  // namespace korvelin
