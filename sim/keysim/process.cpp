#include "sim/keysim/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/keysim/run.h"

namespace korvelin::keysim {
namespace {

// What went wrong in the child, sent to the parent over a close-on-exec
// pipe. Nothing arrives when the command was executed.
enum Stage : int {
  kExec = 1,
  kUnshare,
  kPrivateMounts,
  kMountRun,
  kFork,
  kMountProc,
};

struct Failure {
  int stage;
  int error;
};

const char* StageText(int stage) {
  switch (stage) {
    case kExec:
      return "cannot execute";
    case kUnshare:
      return "cannot create private PID, IPC and mount namespaces";
    case kPrivateMounts:
      return "cannot make the mounts private";
    case kMountRun:
      return "cannot mount a tmpfs on /run";
    case kFork:
      return "cannot fork";
    case kMountProc:
      return "cannot mount /proc";
  }
  return "cannot start";
}

[[noreturn]] void Fail(int pipe_fd, int stage) {
  const Failure failure{stage, errno};
  ssize_t ignored = write(pipe_fd, &failure, sizeof failure);
  (void)ignored;
  // A namespace or mount that cannot be set up is keysim's own failure, not
  // the command's.
  if (stage != kExec) _exit(kFailureStatus);
  _exit(failure.error == ENOENT ? 127 : 126);
}

// Child side: the command itself.
[[noreturn]] void ExecCommand(const CommandPlan& plan, char* const* argv, char* const* envp,
                              int pipe_fd) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // keysim ignores SIGPIPE; an ignored signal would stay ignored over exec.
  sigaction(SIGPIPE, &default_action, nullptr);
  sigprocmask(SIG_SETMASK, &plan.signal_mask, nullptr);
  execve(plan.path.c_str(), argv, envp);
  Fail(pipe_fd, kExec);
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return ExitCodeOf(status);
}

// Child side of an isolated start: runs outside the new PID namespace
// (unshare moves only the children) and watches its init.
[[noreturn]] void RunIsolated(const CommandPlan& plan, char* const* argv, char* const* envp,
                              int pipe_fd, pid_t keysim) {
  // If keysim dies, this watcher dies, and its init and with it the whole
  // namespace follow.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != keysim) _exit(127);
  if (unshare(CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNS) != 0) Fail(pipe_fd, kUnshare);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    Fail(pipe_fd, kPrivateMounts);
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    Fail(pipe_fd, kMountRun);
  const pid_t init = fork();
  if (init < 0) Fail(pipe_fd, kFork);
  if (init == 0) {
    // PID 1 of the new namespace. When it ends, the kernel kills every
    // process left in the namespace, detached ones included.
    // (Its parent lies outside the namespace, so getppid() tells nothing
    // here; the watcher only ends after init anyway, unless it is killed.)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "keysim-init");
    // A /proc of this PID namespace, so that /proc/<own pid> is right.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      Fail(pipe_fd, kMountProc);
    const pid_t command = fork();
    if (command < 0) Fail(pipe_fd, kFork);
    if (command == 0) ExecCommand(plan, argv, envp, pipe_fd);
    close(pipe_fd);
    // Reap orphans until the command itself ends.
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, 0);
      if (pid == command) _exit(ExitCodeOf(status));
      if (pid < 0 && errno != EINTR) _exit(127);
    }
  }
  close(pipe_fd);
  _exit(WaitFor(init));
}

}  // namespace

std::string ResolveCommand(const std::string& name, const std::string& path_env) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  std::string first_found;
  std::size_t start = 0;
  while (start <= path_env.size()) {
    std::size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      if (first_found.empty()) first_found = candidate;
    }
    start = end + 1;
  }
  return first_found;  // found but not executable: exec reports EACCES
}

pid_t StartCommand(const CommandPlan& plan, int* status, std::string* error) {
  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const std::string& arg : plan.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : plan.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    *status = 127;
    return -1;
  }
  const pid_t keysim = getpid();
  const pid_t child = fork();
  if (child < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    *status = 127;
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (child == 0) {
    close(report[0]);
    if (plan.isolate) RunIsolated(plan, argv.data(), envp.data(), report[1], keysim);
    ExecCommand(plan, argv.data(), envp.data(), report[1]);
  }
  close(report[1]);
  Failure failure{};
  ssize_t got = 0;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got != static_cast<ssize_t>(sizeof failure)) return child;  // the command runs
  *error = std::string(StageText(failure.stage)) + " " + plan.argv[0] + ": " +
           std::strerror(failure.error);
  *status = WaitFor(child);
  return -1;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat_file("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const std::size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return children;
}

int ExitCodeOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 127;
}

}  // namespace korvelin::keysim
