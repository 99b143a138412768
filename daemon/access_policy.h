// The access policy: who may use which key for which class of operation.
//
// Root writes it in the policy directory (the build setting
// KORVELIN_POLICY_DIR, /etc/korvelin): access.conf, then access.d/*.conf in
// name order, read as one list of rules. Without any such file everybody
// may do everything, as before there was a policy. A line is blank, a
// comment (`#` first), or a rule
//
//   allow|deny WHO KEYS OPERATIONS [# comment]
//
//   WHO         *, user:NAME, uid:N, group:NAME (primary or supplementary), gid:N
//   KEYS        *, serial=N, model=M, serial=N,model=M
//   OPERATIONS  * or a comma list of check, read, write, compute, manage
//
// The first rule that matches a request decides; a request that no rule
// matches is refused; uid 0 is always allowed. Names are resolved when the
// files are read: an unknown user or group is an error of its line.
//
// The daemon and `kvctl policy` judge the files with the same code, so a
// file that kvctl passes is one the daemon takes: regular files (never a
// symbolic link) and directories, owned by root and writable by nobody
// else.
//
// Threading: pure functions over their arguments, apart from the lookups
// of the user and group databases, which are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "key/operations/operation_table.h"

namespace korvelin::policy {

// The policy directory's files, relative to it.
inline constexpr char kMainFile[] = "access.conf";
inline constexpr char kDropInDir[] = "access.d";
// Larger files are refused: a policy is a few lines, and the daemon reads
// it whole.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;

// Bit of an operation class in Rule::classes.
constexpr uint8_t ClassBit(OperationClass c) {
  return c == OperationClass::kNone ? 0 : static_cast<uint8_t>(1u << (static_cast<int>(c) - 1));
}
inline constexpr uint8_t kEveryClass = (1u << kOperationClasses) - 1;

enum class Who : uint8_t { kAnyone, kUid, kGid };

struct Rule {
  bool allow = false;
  Who who = Who::kAnyone;
  uint32_t id = 0;       // the uid or gid that `who` names
  std::string who_text;  // as written: "*", "user:alice", "gid:100"
  bool any_serial = true;
  uint32_t serial = 0;
  bool any_model = true;
  uint8_t model = 0;
  // `*`: every operation, also one of no class (an unknown code).
  bool any_operation = true;
  uint8_t classes = kEveryClass;  // ClassBit of each class named
  std::string file;
  int line = 0;
};

// "FILE:LINE" of a rule.
std::string RuleWhere(const Rule& rule);
// The rule as one line, e.g. "deny group:staff serial=900000 write,manage".
std::string RuleText(const Rule& rule);

struct Problem {
  std::string file;
  int line = 0;  // 0: the file or directory as a whole
  std::string reason;
};

// "FILE:LINE: reason", or "FILE: reason" for a whole file.
std::string ProblemText(const Problem& problem);

struct Policy {
  bool present = false;            // false: no file, everybody may do everything
  std::vector<std::string> files;  // in the order read
  std::vector<Rule> rules;         // in order: the first that matches decides
};

// The requesting user as the policy sees it.
struct Requester {
  uint32_t uid = 0;
  // A uid without a passwd entry has no groups: only uid: and * rules
  // match it.
  bool has_passwd = false;
  std::string name;              // empty without a passwd entry
  std::vector<uint32_t> groups;  // primary and supplementary
};

// What a request asks for.
struct Target {
  // False when the request could not be read (an enciphered block that does
  // not open): then only rules for every key and every operation match.
  bool known = false;
  uint32_t serial = 0;
  uint8_t model = 0;
  uint8_t op = 0;
};

enum class Because : uint8_t {
  kNoPolicy,  // no policy file: allowed
  kRoot,      // uid 0: allowed
  kRule,      // `rule` decided
  kNoRule,    // no rule matched: refused
};

struct Decision {
  bool allowed = true;
  Because because = Because::kNoPolicy;
  int rule = -1;  // index into Policy::rules when kRule
};

Decision Decide(const Policy& policy, const Requester& who, const Target& target);

// Why `rule` does not match: "" when it does, else the first part that
// differs, in words ("not in group staff").
std::string Mismatch(const Rule& rule, const Requester& who, const Target& target);

// Appends the rules of one file's text, and a problem for each line that is
// not blank, a comment or a rule. `file` names the file in both.
void ParseText(std::string_view text, const std::string& file, std::vector<Rule>* rules,
               std::vector<Problem>* problems);

// Reads a policy file as the daemon does: a regular file, no symbolic link,
// owned by root, not writable by group or others, at most kMaxFileBytes.
// 0 with its text, or -1 with a problem appended.
int ReadPolicyFile(const std::string& path, std::string* text, std::vector<Problem>* problems);

// The files the daemon reads from the policy directory `dir`, in order:
// dir/access.conf when there is one, then dir/access.d/*.conf by name
// (names starting with '.' left out). A directory that holds any of them
// must be root's and writable by nobody else: otherwise a problem is
// appended and -1 returned. 0 with no files when there are none.
int PolicyFiles(const std::string& dir, std::vector<std::string>* files,
                std::vector<Problem>* problems);

// Reads and parses `files` in order. 0, or -1 with every problem found (a
// policy with problems is never used).
int LoadFiles(const std::vector<std::string>& files, Policy* policy,
              std::vector<Problem>* problems);

// The daemon's policy from directory `dir` (PolicyFiles, then LoadFiles).
int LoadPolicy(const std::string& dir, Policy* policy, std::vector<Problem>* problems);

// The user with `uid`: its passwd entry and its groups (getgrouplist).
Requester LookUpRequester(uint32_t uid);

// The class spelt `word`; kNone when no class is.
OperationClass ClassNamed(std::string_view word);

}  // namespace korvelin::policy
