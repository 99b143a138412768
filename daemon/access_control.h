// The access policy in force (daemon/access_policy.h): loaded at start,
// replaced whole on a reload that reads and checks every file first, and
// asked for every request that needs a key before it is scheduled.
//
// The groups of a requesting uid are looked up once (its passwd entry and
// getgrouplist) and kept until the next reload, so that a request costs no
// lookup of the user databases once its user is known.
//
// Threading: every function may be called from any thread; the state sits
// behind one mutex of its own. Lookups of users run outside it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/access_policy.h"
#include "daemon/service_status.h"

namespace korvelin {

// Longest rule reference (FILE:LINE) the daemon's records keep; a longer one
// keeps its end, the file's name and the line, after "...". It goes into
// every refusal of the status document, which has a bound of its own.
inline constexpr std::size_t kRuleShownBytes = 64;

// `where` cut to kRuleShownBytes as the records keep it.
std::string ShownRule(const std::string& where);

// Reads the policy from `dir` and puts it in force. 0, or -1 with every
// problem found and the policy in force kept (at start: none, so everybody
// may do everything until a policy loads).
int LoadAccessPolicy(const std::string& dir, std::vector<policy::Problem>* problems);

// A reload: as LoadAccessPolicy, and the forgotten groups are looked up
// afresh. On failure `line` receives the line to print, and the status
// document names the error until a reload works. On success `line`
// receives what is in force now.
int ReloadAccessPolicy(const std::string& dir, std::string* line);

// Whether the user `uid` may send the request that `read_target` describes
// (called only when a policy has to decide). When refused, `rule` receives
// the deciding rule (FILE:LINE, "" when no rule matched) and the refusal is
// counted.
bool AccessAllowed(uid_t uid, const std::function<policy::Target()>& read_target,
                   std::string* rule);

// The policy in force and its counts, for the status document.
PolicyView CurrentPolicyView();

// Puts no policy in force and forgets every count (for tests).
void ResetAccessControl();

}  // namespace korvelin
