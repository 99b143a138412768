/*
 * Runs kvctl's policy subcommands on top of the daemon's access policy code. CheckPolicy loads the
 * policy files and counts the rules of each file. ExplainPolicy builds a requester and a target
 * from the command, asks policy::Decide, and prints each rule before the deciding one with why it
 * did not match. Load serves both and prints every problem found while listing or parsing the
 * files. The files are the ones the command names, or else those listed from the policy directory.
 */
#include "client/kvctl_policy.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <vector>

#include "daemon/access_policy.h"
#include "korvelin_config.h"

namespace korvelin::kvctl {
namespace {

// The files the command names, or the daemon's; false with the problems
// when they cannot even be listed.
bool PolicyFilesOf(const Command& c, std::vector<std::string>* files,
                   std::vector<policy::Problem>* problems) {
  // Files named on the command line are used as given, without listing the directory.
  if (!c.files.empty()) {
    *files = c.files;
    return true;
  }
  return policy::PolicyFiles(KORVELIN_POLICY_DIR, files, problems) == 0;
}

int Load(const Command& c, policy::Policy* loaded) {
  std::vector<std::string> files;
  std::vector<policy::Problem> problems;
  // Problems from listing and from loading are printed together; either failure returns -1.
  if (!PolicyFilesOf(c, &files, &problems) || policy::LoadFiles(files, loaded, &problems) != 0) {
    for (const policy::Problem& p : problems) {
      std::fprintf(stderr, "%s\n", policy::ProblemText(p).c_str());
    }
    return -1;
  }
  return 0;
}

std::string GroupName(uint32_t gid) {
  const group* g = getgrgid(gid);
  // An unknown gid shows as "? (N)".
  return (g != nullptr ? std::string(g->gr_name) : "?") + " (" + std::to_string(gid) + ")";
}

// The operation --op names: a code, or a class (then the first operation of
// that class stands for it). False when it names neither.
bool OperationOf(const std::string& text, uint8_t* op, std::string* shown) {
  uint64_t code = 0;
  // A number from 0 to 255 is taken as an operation code even when it belongs to no class; only
  // text that is not such a number is tried as a class name.
  if (ParseNumber(text, 255, &code)) {
    *op = static_cast<uint8_t>(code);
    const OperationClass c = ClassOf(*op);
    *shown = "operation " + std::to_string(code) + " (" +
             (c == OperationClass::kNone ? std::string("unknown, of no class")
                                         : std::string(OperationClassName(c))) +
             ")";
    return true;
  }
  const OperationClass c = policy::ClassNamed(text);
  if (c == OperationClass::kNone) return false;
  // kOperations is scanned in order, so the first operation of the class is the one checked. If
  // none has that class, op keeps the value the caller gave it.
  for (const OperationRule& rule : kOperations) {
    if (rule.klass == c) {
      *op = rule.op;
      break;
    }
  }
  *shown = "a " + text + " operation";
  return true;
}

}  // namespace

// Falls back to "uid N" when there is no passwd entry.
std::string UserName(uint32_t uid) {
  const passwd* p = getpwuid(uid);
  return p != nullptr ? "user " + std::string(p->pw_name) : "uid " + std::to_string(uid);
}

int CheckPolicy(const Command& c) {
  policy::Policy loaded;
  // A load problem gives exit status 1 here, while explain returns kExitPolicyProblems.
  if (Load(c, &loaded) != 0) return 1;
  // present is false when there is no policy file, which the printed text says lets every user use
  // every key.
  if (!loaded.present) {
    std::printf("no policy file in %s: every user may use every key\n", KORVELIN_POLICY_DIR);
    return 0;
  }
  for (const std::string& file : loaded.files) {
    std::size_t rules = 0;
    // Rules are counted by matching each rule's file name, so a file without rules prints "0
    // rules".
    for (const policy::Rule& rule : loaded.rules) rules += rule.file == file ? 1 : 0;
    std::printf("%s: %zu %s\n", file.c_str(), rules, rules == 1 ? "rule" : "rules");
  }
  return 0;
}

int ExplainPolicy(const Command& c) {
  policy::Requester who;
  // --user takes precedence over the uid. An unknown user name is a usage error, raised before any
  // policy is loaded.
  if (!c.user.empty()) {
    const passwd* p = getpwnam(c.user.c_str());
    if (p == nullptr) {
      std::fprintf(stderr, "kvctl: policy explain: unknown user '%s'\n", c.user.c_str());
      return kExitUsage;
    }
    who = policy::LookUpRequester(p->pw_uid);
  } else {
    who = policy::LookUpRequester(c.uid);
  }
  // The target's op starts at 0 here and is then set by OperationOf.
  policy::Target target{true, c.request.serial, c.request.model, 0};
  std::string operation;
  // The operation is checked before the policy is loaded, so a bad --op is reported even when the
  // policy files are broken.
  if (!OperationOf(c.op, &target.op, &operation)) {
    std::fprintf(stderr,
                 "kvctl: --op: an operation code 0..255 or a class (check, read, write, compute, "
                 "manage), not '%s'\n",
                 c.op.c_str());
    return kExitUsage;
  }
  policy::Policy loaded;
  if (Load(c, &loaded) != 0) return kExitPolicyProblems;

  std::string groups;
  for (uint32_t gid : who.groups) groups += (groups.empty() ? "" : ", ") + GroupName(gid);
  // The strings built inside the arguments live until printf returns, so their c_str pointers stay
  // valid for the call.
  std::printf("%s (uid %u), %s\n", who.has_passwd ? ("user " + who.name).c_str() : "no user",
              static_cast<unsigned>(who.uid),
              who.has_passwd ? ("groups " + groups).c_str()
                             : "no passwd entry: only uid: and * rules name it");
  std::printf("key %u (model %u), %s\n", static_cast<unsigned>(target.serial),
              static_cast<unsigned>(target.model), operation.c_str());
  const policy::Decision d = policy::Decide(loaded, who, target);
  // No-policy and root decisions are printed without a rule list, since no rule decided them.
  switch (d.because) {
    case policy::Because::kNoPolicy:
      std::printf("allowed: no policy file, every user may use every key\n");
      return 0;
    case policy::Because::kRoot:
      std::printf("allowed: uid 0 is always allowed\n");
      return 0;
    case policy::Because::kRule:
    case policy::Because::kNoRule:
      break;
  }
  // With a matching rule, the rules before it are the ones that did not match; with no match,
  // every rule is listed. For example, d.rule 2 prints rules 0 and 1 as mismatches, then rule 2 as
  // the one that decides.
  const std::size_t decided =
      d.because == policy::Because::kRule ? static_cast<std::size_t>(d.rule) : loaded.rules.size();
  for (std::size_t i = 0; i < decided; ++i) {
    const policy::Rule& rule = loaded.rules[i];
    std::printf("%s: %s: does not match: %s\n", policy::RuleWhere(rule).c_str(),
                policy::RuleText(rule).c_str(), policy::Mismatch(rule, who, target).c_str());
  }
  if (d.because == policy::Because::kNoRule) {
    std::printf("refused: no rule matches\n");
    return kExitPolicyRefuses;
  }
  const policy::Rule& rule = loaded.rules[decided];
  std::printf("%s: %s: matches\n", policy::RuleWhere(rule).c_str(), policy::RuleText(rule).c_str());
  std::printf("%s: rule %s decides\n", d.allowed ? "allowed" : "refused",
              policy::RuleWhere(rule).c_str());
  // A matching rule may allow or refuse; a refusal exits kExitPolicyRefuses, just as no match
  // does.
  return d.allowed ? 0 : kExitPolicyRefuses;
}

}  // namespace korvelin::kvctl
