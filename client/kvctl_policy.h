// kvctl policy check and kvctl policy explain: the daemon's access policy
// read from its files with the daemon's own parser (daemon/access_policy.h),
// without asking the daemon.
//
// Threading: called once from kvctl's main thread.
#pragma once

#include <string>

#include "client/kvctl_args.h"

namespace korvelin::kvctl {

// Judges the files named (none: the daemon's, from its policy directory):
// each problem as FILE:LINE: reason on standard error, status 1; otherwise
// what would be in force on standard output, status 0.
int CheckPolicy(const Command& command);

// Walks the rules for the requester, key and operation of `command`, saying
// of each rule before the deciding one why it does not match; status 0 when
// the request would be allowed, kExitPolicyRefuses when refused,
// kExitPolicyProblems when the files have problems, kExitUsage for a user
// or operation that does not exist.
int ExplainPolicy(const Command& command);

// "user NAME" for a uid with a passwd entry, else "uid N".
std::string UserName(uint32_t uid);

}  // namespace korvelin::kvctl
