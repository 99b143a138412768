/*
 * Tests the access policy from end to end: ParseText turning lines into rules or located problems,
 * Decide picking the first matching rule, Mismatch explaining why a rule did not match,
 * LookUpRequester reading the user database, and LoadPolicy reading a main file plus drop-ins.
 * Most tests are tables whose cases each run through the same assertions. The file tests need an
 * effective uid of 0, because the loader refuses files not owned by root. Each of those tests gets
 * a fresh temporary directory from the fixture.
 */
#include "daemon/access_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvelin::policy {
namespace {

// One input line and the exact rule or problem text it must give. The expected rule text is the
// normalized form: single spaces, no comment, serial before model, and operations in the order
// check, read, write, compute, manage. For example, "compute,check" comes back as "check,compute".
struct ParseCase {
  const char* line;
  const char* rule;     // RuleText of the rule parsed, or "" for none
  const char* problem;  // ProblemText, or "" for none
};

TEST(AccessPolicyParse, EachLineIsARuleABlankACommentOrAProblemOfItsLine) {
  const ParseCase cases[] = {
      {"", "", ""},
      {"   # a comment", "", ""},
      {"allow * * *", "allow * * *", ""},
      {"deny\tuid:1000  serial=900000,model=3 write,manage  # why",
       "deny uid:1000 serial=900000,model=3 write,manage", ""},
      {"allow gid:27 model=3,serial=900000 check", "allow gid:27 serial=900000,model=3 check", ""},
      {"allow user:root model=3 read", "allow user:root model=3 read", ""},
      {"allow group:root serial=4294967295 compute,check",
       "allow group:root serial=4294967295 check,compute", ""},
      {"allow * * read\r", "allow * * read", ""},
      {"permit * * *", "", "f:1: expected allow or deny, found 'permit'"},
      {"allow user:no-such-user-kv * *", "", "f:1: unknown user 'no-such-user-kv'"},
      {"allow group:no-such-group-kv * *", "", "f:1: unknown group 'no-such-group-kv'"},
      {"allow uid:-1 * *", "", "f:1: uid: needs a number, found '-1'"},
      {"allow gid:4294967295 * *", "", "f:1: gid: needs a number, found '4294967295'"},
      {"allow staff * *", "",
       "f:1: expected WHO (*, user:NAME, uid:N, group:NAME or gid:N), found 'staff'"},
      {"allow * serial=x *", "", "f:1: serial= needs a number, found 'x'"},
      {"allow * model=256 *", "", "f:1: model= needs a number 0..255, found '256'"},
      {"allow * serial=1,serial=2 *", "",
       "f:1: expected KEYS (*, serial=N, model=M or serial=N,model=M), found 'serial=1,serial=2'"},
      {"allow * key=1 *", "",
       "f:1: expected KEYS (*, serial=N, model=M or serial=N,model=M), found 'key=1'"},
      {"allow * * read,delete", "",
       "f:1: expected OPERATIONS (* or a comma list of check, read, write, compute, manage), found "
       "'delete'"},
      {"allow * * read,", "",
       "f:1: expected OPERATIONS (* or a comma list of check, read, write, compute, manage), found "
       "''"},
      {"allow * *", "",
       "f:1: expected OPERATIONS (* or a comma list of check, read, write, compute, manage) after "
       "'*': a rule is allow|deny WHO KEYS OPERATIONS"},
      {"deny", "",
       "f:1: expected WHO (*, user:NAME, uid:N, group:NAME or gid:N) after 'deny': a rule is "
       "allow|deny WHO KEYS OPERATIONS"},
      {"allow * * * extra", "",
       "f:1: unexpected 'extra' after OPERATIONS (a comment starts with #)"},
      {"allow \x1b[2J * *", "",
       "f:1: expected WHO (*, user:NAME, uid:N, group:NAME or gid:N), found '?[2J'"},
  };
  for (const ParseCase& c : cases) {
    std::vector<Rule> rules;
    std::vector<Problem> problems;
    ParseText(c.line, "f", &rules, &problems);
    // ASSERT rather than EXPECT, so that at most one result exists and indexing [0] below is the
    // whole output.
    ASSERT_LE(rules.size() + problems.size(), 1u) << c.line;
    EXPECT_EQ(rules.empty() ? "" : RuleText(rules[0]), c.rule) << c.line;
    EXPECT_EQ(problems.empty() ? "" : ProblemText(problems[0]), c.problem) << c.line;
  }
}

TEST(AccessPolicyParse, NamesResolveToTheirIdsAndLinesAreCountedFromOne) {
  std::vector<Rule> rules;
  std::vector<Problem> problems;
  // Lines are 1 comment, 2 blank, 3 and 4 rules, 5 bogus. Blank and comment lines still count, and
  // root resolves to uid 0 and gid 0.
  ParseText("# users\n\nallow user:root * *\nallow group:root * *\nbogus\n", "/etc/x", &rules,
            &problems);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].who, Who::kUid);
  EXPECT_EQ(rules[0].id, 0u);
  EXPECT_EQ(RuleWhere(rules[0]), "/etc/x:3");
  EXPECT_EQ(rules[1].who, Who::kGid);
  EXPECT_EQ(rules[1].id, 0u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].line, 5);
}

// Parses a policy that must have no problems. The streamed message runs only on failure, so
// problems.at(0) is never reached when the list is empty. Setting present makes even empty text a
// policy in force, which refuses everybody but root.
Policy Parsed(const char* text) {
  Policy policy;
  std::vector<Problem> problems;
  ParseText(text, "p", &policy.rules, &problems);
  EXPECT_TRUE(problems.empty()) << ProblemText(problems.at(0));
  policy.present = true;
  return policy;
}

// Fields as the cases use them: uid, whether a passwd entry exists, name, and groups. Group rules
// match only through the groups list.
const Requester kAlice{1001, true, "alice", {1001, 2000}};  // primary 1001, also in 2000
const Requester kGhost{4242, false, "", {}};                // no passwd entry
const Requester kRoot{0, true, "root", {0}};

// A readable target. The default serial and model match the key rules in the Decide table, so only
// the operation code varies.
Target Op(uint8_t op, uint32_t serial = 900000, uint8_t model = 3) {
  return Target{true, serial, model, op};
}

// The deciding line is 1-based, in the policy text, so it differs from Decision::rule, which is an
// index into the rules.
struct DecideCase {
  const char* policy;
  Requester who;
  Target target;
  bool allowed;
  int line;  // of the deciding rule; 0: no rule decided
};

TEST(AccessPolicyDecide, TheFirstMatchingRuleDecidesAndNoMatchRefuses) {
  // Value-initialized, so its readable flag is false. It matches only rules with * for both keys
  // and operations, or rules decided by WHO alone.
  const Target unreadable{};
  const DecideCase cases[] = {
      // Each kind of WHO.
      {"allow uid:1001 * *", kAlice, Op(1), true, 1},
      {"allow uid:1002 * *", kAlice, Op(1), false, 0},
      {"allow gid:1001 * *", kAlice, Op(1), true, 1},  // primary group
      {"allow gid:2000 * *", kAlice, Op(1), true, 1},  // supplementary group
      {"allow gid:3000 * *", kAlice, Op(1), false, 0},
      {"allow * * *", kGhost, Op(1), true, 1},
      {"allow uid:4242 * *", kGhost, Op(1), true, 1},
      // Without a passwd entry no group rule matches, even of gid 0.
      {"allow gid:0 * *\nallow gid:4242 * *", kGhost, Op(1), false, 0},
      // Keys.
      {"allow * serial=900000 *", kAlice, Op(1), true, 1},
      {"allow * serial=900001 *", kAlice, Op(1), false, 0},
      {"allow * model=3 *", kAlice, Op(1), true, 1},
      {"allow * model=4 *", kAlice, Op(1), false, 0},
      {"allow * serial=900000,model=4 *", kAlice, Op(1), false, 0},
      {"allow * serial=900000,model=3 *", kAlice, Op(1), true, 1},
      // Each class, by an operation of it.
      {"allow * * check", kAlice, Op(9), true, 1},
      {"allow * * read", kAlice, Op(13), true, 1},
      {"allow * * write", kAlice, Op(25), true, 1},
      {"allow * * compute", kAlice, Op(64), true, 1},
      {"allow * * manage", kAlice, Op(21), true, 1},
      {"allow * * check,read,write,compute", kAlice, Op(21), false, 0},
      // An operation of no class is named by * only.
      {"allow * * check,read,write,compute,manage", kAlice, Op(99), false, 0},
      {"allow * * *", kAlice, Op(99), true, 1},
      // Order: the first match, allow or deny.
      {"deny gid:2000 * write\nallow * * *", kAlice, Op(3), false, 1},
      {"deny gid:2000 * write\nallow * * *", kAlice, Op(2), true, 2},
      {"allow uid:1001 serial=900000 *\ndeny * * *", kAlice, Op(3, 900001), false, 2},
      // A request that cannot be read matches only rules for every key and
      // every operation.
      {"allow * serial=900000 *\nallow * * read\ndeny * * *", kAlice, unreadable, false, 3},
      {"allow uid:1001 * *", kAlice, unreadable, true, 1},
      // uid 0 is always allowed.
      {"deny * * *", kRoot, Op(3), true, 0},
      {"", kAlice, Op(1), false, 0},
  };
  // Each case parses its own policy, so the expected line refers to that text only.
  for (const DecideCase& c : cases) {
    const Policy policy = Parsed(c.policy);
    const Decision d = Decide(policy, c.who, c.target);
    EXPECT_EQ(d.allowed, c.allowed) << c.policy << " uid " << c.who.uid;
    EXPECT_EQ(d.because == Because::kRule ? policy.rules.at(d.rule).line : 0, c.line)
        << c.policy << " uid " << c.who.uid;
    if (c.who.uid == 0) {
      EXPECT_EQ(d.because, Because::kRoot);
    }
  }
  // No policy at all: everybody, everything.
  EXPECT_EQ(Decide(Policy{}, kGhost, Op(3)).because, Because::kNoPolicy);
  EXPECT_TRUE(Decide(Policy{}, kGhost, Op(3)).allowed);
}

TEST(AccessPolicyDecide, MismatchSaysWhichPartDiffers) {
  // Six rules: the first five are checked against kAlice with operation 3, the last against
  // kGhost. Rules 4 and 5 both report "does not name write", so operation 3 is of the write class.
  const Policy policy = Parsed(
      "allow gid:3000 * *\nallow * serial=1 *\nallow * model=9 *\nallow * * manage\nallow * * "
      "read\nallow gid:5 * *");
  const char* expected[] = {"not in group 3000",   "not serial 1",
                            "not model 9",         "does not name write",
                            "does not name write", "uid 4242 has no passwd entry, so no groups"};
  // Stops one short, because the last rule needs the requester without a passwd entry.
  for (std::size_t i = 0; i + 1 < policy.rules.size(); ++i) {
    EXPECT_EQ(Mismatch(policy.rules[i], kAlice, Op(3)), expected[i]);
  }
  EXPECT_EQ(Mismatch(policy.rules.back(), kGhost, Op(3)), expected[5]);
  // Rule 4 is "allow * * read". Operation 99 belongs to no class, so only * could name it.
  EXPECT_EQ(Mismatch(policy.rules[4], kAlice, Op(99)),
            "operation 99 has no class (only * names it)");
  // Rule 1 names a serial, and the empty Target cannot be read, so the key cannot be compared.
  EXPECT_EQ(Mismatch(policy.rules[1], kAlice, Target{}),
            "the request's key and operation could not be read");
}

// Uses the system user database. uid 3999999 is expected to have no entry, so it gets no groups at
// all.
TEST(AccessPolicyRequester, RootHasItsGroupsAndAnUnknownUidHasNone) {
  const Requester root = LookUpRequester(0);
  EXPECT_TRUE(root.has_passwd);
  EXPECT_EQ(root.name, "root");
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end());
  const Requester unknown = LookUpRequester(3999999);
  EXPECT_FALSE(unknown.has_passwd);
  EXPECT_TRUE(unknown.groups.empty());
}

class AccessPolicyFiles : public ::testing::Test {
 public:
  void SetUp() override {
    // LoadPolicy refuses files not owned by root, and the chown case needs root too.
    if (geteuid() != 0) GTEST_SKIP() << "the files must be root's";
    // mkdtemp fills in the XXXXXX in place and returns null on failure. The chmod gives a mode
    // without group or other write, which the loader checks on the policy directory itself.
    char pattern[] = "/tmp/access-policy-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);
  }
  // dir_ stays empty when SetUp skipped, so nothing is removed then.
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The mode is set explicitly because the file is created under the process umask. The file is
  // owned by the effective uid, which is root here.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  // Joins the problems one per line for whole-string comparison. It also checks that LoadPolicy
  // returns 0 exactly when it reports no problem.
  std::string Load(Policy* policy) {
    std::vector<Problem> problems;
    const int result = LoadPolicy(dir_, policy, &problems);
    EXPECT_EQ(result == 0, problems.empty());
    std::string text;
    for (const Problem& p : problems) text += ProblemText(p) + "\n";
    return text;
  }
  std::string dir_;
};

// present starts true to show that a missing access.conf clears it, which means no policy, so
// everyone is allowed.
TEST_F(AccessPolicyFiles, NoFileMeansNoPolicy) {
  Policy policy;
  policy.present = true;
  EXPECT_EQ(Load(&policy), "");
  EXPECT_FALSE(policy.present);
  EXPECT_TRUE(Decide(policy, kAlice, Op(3)).allowed);
}

TEST_F(AccessPolicyFiles, MainFileThenDropInsByNameAsOneList) {
  const std::string main_file = Write("access.conf", "deny uid:1001 * write\n");
  Write("access.d/20-b.conf", "allow * * check\n");
  Write("access.d/10-a.conf", "\n# a\nallow uid:1001 * read\n");
  Write("access.d/.hidden.conf", "allow * * *\n");
  Write("access.d/notes.txt", "allow * * *\n");
  Policy policy;
  ASSERT_EQ(Load(&policy), "");
  EXPECT_TRUE(policy.present);
  EXPECT_EQ(policy.files, (std::vector<std::string>{main_file, dir_ + "/access.d/10-a.conf",
                                                    dir_ + "/access.d/20-b.conf"}));
  ASSERT_EQ(policy.rules.size(), 3u);
  EXPECT_EQ(RuleWhere(policy.rules[1]), dir_ + "/access.d/10-a.conf:3");
  EXPECT_FALSE(Decide(policy, kAlice, Op(3)).allowed);
  EXPECT_EQ(Decide(policy, kAlice, Op(2)).rule, 1);
  EXPECT_EQ(Decide(policy, kGhost, Op(1)).rule, 2);
  EXPECT_FALSE(Decide(policy, kGhost, Op(2)).allowed);
}

// A file with only comments is a policy in force with no rules. Decide refuses with kNoRule, yet
// uid 0 still passes.
TEST_F(AccessPolicyFiles, AnEmptyFileRefusesEverybodyButRoot) {
  Write("access.conf", "# nobody yet\n");
  Policy policy;
  ASSERT_EQ(Load(&policy), "");
  EXPECT_FALSE(Decide(policy, kAlice, Op(1)).allowed);
  EXPECT_EQ(Decide(policy, kAlice, Op(1)).because, Because::kNoRule);
  EXPECT_TRUE(Decide(policy, kRoot, Op(1)).allowed);
}

// The expected text follows dir_. A problem of the policy directory itself therefore starts with
// ':'.
TEST_F(AccessPolicyFiles, UnsafeFilesAndDirectoriesAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    void (*make)(AccessPolicyFiles* t);
    const char* problem;  // after the directory's path
  };
  const Case cases[] = {
      {"symlink",
       [](AccessPolicyFiles* t) {
         const std::string target = t->Write("real.conf", "allow * * *\n");
         symlink(target.c_str(), (t->dir_ + "/access.conf").c_str());
       },
       "/access.conf: is a symbolic link; the policy is read from regular files only"},
      {"mode 0666", [](AccessPolicyFiles* t) { t->Write("access.conf", "allow * * *\n", 0666); },
       "/access.conf: is writable by group or others (mode 0666)"},
      {"not root's",
       [](AccessPolicyFiles* t) {
         const std::string path = t->Write("access.conf", "allow * * *\n");
         // Only root may give the file away. uid 65534 then appears in the message.
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       "/access.conf: is owned by uid 65534, not root"},
      {"a directory", [](AccessPolicyFiles* t) { mkdir((t->dir_ + "/access.conf").c_str(), 0755); },
       "/access.conf: is not a regular file"},
      {"drop-in directory writable",
       [](AccessPolicyFiles* t) {
         t->Write("access.d/a.conf", "allow * * *\n");
         chmod((t->dir_ + "/access.d").c_str(), 0777);
       },
       "/access.d: is writable by group or others (mode 0777)"},
      {"policy directory writable",
       [](AccessPolicyFiles* t) {
         t->Write("access.conf", "allow * * *\n");
         // Group write on the policy directory itself is refused, even though access.conf is fine.
         chmod(t->dir_.c_str(), 0775);
       },
       ": is writable by group or others (mode 0775)"},
      {"drop-in directory a symlink",
       [](AccessPolicyFiles* t) {
         t->Write("elsewhere/a.conf", "allow * * *\n");
         // access.d is a link to a real directory, and that is still refused.
         symlink((t->dir_ + "/elsewhere").c_str(), (t->dir_ + "/access.d").c_str());
       },
       "/access.d: is a symbolic link, not a directory"},
      {"syntax", [](AccessPolicyFiles* t) { t->Write("access.conf", "allow * * *\nallow *\n"); },
       "/access.conf:2: expected KEYS (*, serial=N, model=M or serial=N,model=M) after '*': a "
       "rule is allow|deny WHO KEYS OPERATIONS"},
  };
  for (const Case& c : cases) {
    // A fresh, empty directory per case, so one case's files cannot cause another's problem.
    TearDown();
    SetUp();
    c.make(this);
    Policy policy;
    EXPECT_EQ(Load(&policy), dir_ + c.problem + "\n") << c.name;
    // Any problem leaves present false, and the test expects that for every case, including a
    // single syntax error.
    EXPECT_FALSE(policy.present) << c.name;
  }
}

// Loading continues past a failing file: the syntax error, the group-writable drop-in (mode 0664)
// and the short rule are all reported together.
TEST_F(AccessPolicyFiles, EveryProblemOfEveryFileIsReported) {
  Write("access.conf", "allow * * *\nallow * * nothing\n");
  Write("access.d/a.conf", "deny user:no-such-user-kv * *\n", 0664);
  Write("access.d/b.conf", "allow *\n");
  Policy policy;
  const std::string problems = Load(&policy);
  EXPECT_NE(problems.find(dir_ + "/access.conf:2: "), std::string::npos) << problems;
  EXPECT_NE(problems.find(dir_ + "/access.d/a.conf: is writable"), std::string::npos) << problems;
  EXPECT_NE(problems.find(dir_ + "/access.d/b.conf:1: "), std::string::npos) << problems;
}

}  // namespace
}  // namespace korvelin::policy
