/*
 * Keeps one process-wide access policy in a State guarded by a single mutex, together with refusal
 * counters, the last reload error and a cache of requesters looked up per uid. LoadAccessPolicy
 * and ReloadAccessPolicy load a policy without the lock and swap it in through PutInForce.
 * AccessAllowed passes everything when no policy is present or the uid is 0; otherwise it decides
 * under the lock and counts each refusal. CurrentPolicyView copies the state for display, and
 * ResetAccessControl returns it to having no policy.
 */
#include "daemon/access_control.h"

#include <ctime>
#include <memory>
#include <unordered_map>
#include <utility>

#include "key/sync/mutex.h"

namespace korvelin {
namespace {

// Most users whose groups are kept; past it the record starts afresh, so
// that a flood of uids cannot grow the daemon.
constexpr std::size_t kKnownUsers = 4096;

// Wall-clock seconds with a fraction: 5 s and 250000000 ns give 5.25.
double NowUnix() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// refusals holds one counter per rule of policy, at the same index; PutInForce keeps both sizes
// equal, which the indexing in AccessAllowed and CurrentPolicyView relies on.
struct State {
  Mutex mutex;
  policy::Policy policy GUARDED_BY(mutex);
  std::vector<uint64_t> refusals GUARDED_BY(mutex);  // per rule of `policy`
  uint64_t unmatched GUARDED_BY(mutex) = 0;
  uint64_t refused GUARDED_BY(mutex) = 0;
  double loaded_unix GUARDED_BY(mutex) = 0;
  std::string reload_error GUARDED_BY(mutex);
  double reload_error_unix GUARDED_BY(mutex) = 0;
  std::unordered_map<uid_t, std::shared_ptr<const policy::Requester>> users GUARDED_BY(mutex);
};

State& TheState() {
  static State state;  // lives for the process
  return state;
}

// Zeroes the per-rule and unmatched counts, but not the total refused, which lasts across reloads;
// emptying users makes every uid be looked up again.
void PutInForce(State& s, policy::Policy loaded) REQUIRES(s.mutex) {
  s.refusals.assign(loaded.rules.size(), 0);
  s.unmatched = 0;
  s.policy = std::move(loaded);
  s.loaded_unix = NowUnix();
  s.users.clear();
}

// Two threads missing the same uid may both look it up; the later store replaces the earlier, and
// each caller keeps its own shared_ptr.
std::shared_ptr<const policy::Requester> Requester(State& s, uid_t uid) EXCLUDES(s.mutex) {
  {
    MutexLock lock(&s.mutex);
    if (auto it = s.users.find(uid); it != s.users.end()) return it->second;
  }
  // The user databases may be slow (a directory service): never under the
  // lock that every request takes.
  auto who = std::make_shared<const policy::Requester>(policy::LookUpRequester(uid));
  MutexLock lock(&s.mutex);
  // At the cap the whole map is emptied, not one entry: the 4096th distinct uid clears it before
  // being added.
  if (s.users.size() >= kKnownUsers) s.users.clear();
  s.users[uid] = who;
  return who;
}

}  // namespace

// Keeps the end of the location: were kRuleShownBytes 40, a 50-byte one would become "..." plus
// its last 37 bytes.
std::string ShownRule(const std::string& where) {
  if (where.size() <= kRuleShownBytes) return where;
  return "..." + where.substr(where.size() - (kRuleShownBytes - 3));
}

// On failure nothing in force changes, the problems go to the caller, and no reload error is
// recorded.
int LoadAccessPolicy(const std::string& dir, std::vector<policy::Problem>* problems) {
  policy::Policy loaded;
  if (policy::LoadPolicy(dir, &loaded, problems) != 0) return -1;
  State& s = TheState();
  MutexLock lock(&s.mutex);
  PutInForce(s, std::move(loaded));
  return 0;
}

// Only the first problem is spelled out: three problems give its text plus " (and 2 more)". A
// success clears any earlier reload error.
int ReloadAccessPolicy(const std::string& dir, std::string* line) {
  std::vector<policy::Problem> problems;
  policy::Policy loaded;
  State& s = TheState();
  if (policy::LoadPolicy(dir, &loaded, &problems) != 0) {
    std::string error = policy::ProblemText(problems.front());
    if (problems.size() > 1) {
      error += " (and " + std::to_string(problems.size() - 1) + " more)";
    }
    *line = "Access policy not reloaded, the one in force is kept: " + error;
    MutexLock lock(&s.mutex);
    s.reload_error = std::move(error);
    s.reload_error_unix = NowUnix();
    return -1;
  }
  // Counted before the move hands loaded over to the state.
  const std::size_t files = loaded.files.size();
  const std::size_t rules = loaded.rules.size();
  MutexLock lock(&s.mutex);
  PutInForce(s, std::move(loaded));
  s.reload_error.clear();
  s.reload_error_unix = 0;
  *line = files == 0 ? std::string(
                           "Access policy reloaded: no policy file, every user may use "
                           "every key")
                     : "Access policy reloaded: " + std::to_string(rules) +
                           (rules == 1 ? " rule from " : " rules from ") + std::to_string(files) +
                           (files == 1 ? " file" : " files");
  return 0;
}

bool AccessAllowed(uid_t uid, const std::function<policy::Target()>& read_target,
                   std::string* rule) {
  State& s = TheState();
  {
    MutexLock lock(&s.mutex);
    // Without a policy every user may use every key, as the reload message says.
    if (!s.policy.present) return true;
  }
  // Root is allowed before any user lookup or target read.
  if (uid == 0) return true;
  const std::shared_ptr<const policy::Requester> who = Requester(s, uid);
  // read_target runs without the lock, and only when a decision is needed.
  const policy::Target target = read_target();
  MutexLock lock(&s.mutex);
  // A reload may have come meanwhile: the policy now in force decides.
  const policy::Decision d = policy::Decide(s.policy, *who, target);
  if (d.allowed) return true;
  ++s.refused;
  if (d.because == policy::Because::kRule) {
    // d.rule indexes refusals and rules of the policy it was decided on, both read under this same
    // lock.
    ++s.refusals[static_cast<std::size_t>(d.rule)];
    *rule = ShownRule(policy::RuleWhere(s.policy.rules[static_cast<std::size_t>(d.rule)]));
  } else {
    ++s.unmatched;
    rule->clear();
  }
  return false;
}

PolicyView CurrentPolicyView() {
  State& s = TheState();
  // One lock hold, so the rule list and its counts match.
  MutexLock lock(&s.mutex);
  PolicyView view;
  for (const std::string& file : s.policy.files) view.files.push_back(ShownRule(file));
  for (std::size_t i = 0; i < s.policy.rules.size(); ++i) {
    view.rules.push_back({ShownRule(policy::RuleWhere(s.policy.rules[i])), s.refusals[i]});
  }
  view.loaded_unix = s.loaded_unix;
  view.unmatched_refusals = s.unmatched;
  view.refused = s.refused;
  view.reload_error = s.reload_error;
  view.reload_error_unix = s.reload_error_unix;
  return view;
}

void ResetAccessControl() {
  State& s = TheState();
  MutexLock lock(&s.mutex);
  s.policy = policy::Policy{};
  s.refusals.clear();
  s.unmatched = 0;
  s.refused = 0;
  s.loaded_unix = 0;
  s.reload_error.clear();
  s.reload_error_unix = 0;
  s.users.clear();
}

}  // namespace korvelin
