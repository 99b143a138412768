// Starting COMMAND, optionally in private PID, IPC and mount namespaces, and
// finding the processes left behind.
//
// StartCommand forks from a process that may have other threads: the child
// side runs only async-signal-safe calls until it executes the command.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace korvelin::keysim {

struct CommandPlan {
  std::string path;               // resolved program file
  std::vector<std::string> argv;  // argv[0] as the user gave it
  std::vector<std::string> env;   // the complete environment, "NAME=value"
  // Private PID, IPC and mount namespaces, a tmpfs on /run and a /proc of
  // the new PID namespace. The returned pid is then that of a watcher
  // process outside the namespaces, which ends with the command's status;
  // when the command ends, everything else in the namespaces is killed.
  bool isolate = false;
  sigset_t signal_mask;  // the mask that the command starts with
};

// Searches PATH (from `path_env`, the value of PATH) like a shell when `name`
// has no slash. Empty when not found.
std::string ResolveCommand(const std::string& name, const std::string& path_env);

// Starts the command. On success returns the child's pid. On failure
// returns -1 with a reason in `error` and the status to exit with in
// `status` (127: not found or could not be started, 126: not executable,
// 125: the private namespaces or mounts could not be set up).
// The child has already been reaped then.
pid_t StartCommand(const CommandPlan& plan, int* status, std::string* error);

// The direct children of `parent`, read from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent);

// A wait status as an exit status: the exit code, or 128 + the signal number.
int ExitCodeOf(int wait_status);

}  // namespace korvelin::keysim
