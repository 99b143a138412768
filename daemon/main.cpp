// ziravudoz: the key service daemon. Starts once, detaches (or, started by
// systemd with a notification socket, stays in the foreground), guards
// against a second instance, then serves request datagrams on its socket
// until the socket file disappears or waiting on it fails.

#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "daemon/access_control.h"
#include "daemon/daemon.h"
#include "daemon/instance_guard.h"
#include "daemon/journal_log.h"
#include "daemon/listened_sockets.h"
#include "daemon/log_sink.h"
#include "daemon/request_log.h"
#include "daemon/runtime_dir.h"
#include "daemon/service_status.h"
#include "daemon/start_report.h"
#include "daemon/status_socket.h"
#include "daemon/stream_server.h"
#include "daemon/systemd_notify.h"
#include "daemon/usb_uds.h"
#include "daemon/viviro_daemon.h"
#include "key/diagnostic.h"
#include "korvelin_config.h"

namespace {

// How long an ending daemon waits for its last lines to be written.
constexpr auto kLastLinesWait = std::chrono::seconds(1);

// Ends a start that cannot serve: after the line that says what went wrong,
// one that says what to do about it; then the starting command, which waits
// for the daemon's word, ends with the same status.
[[noreturn]] void RefuseStart(const std::string& next_step) {
  std::puts(next_step.c_str());
  korvelin::SendStartReport(korvelin::kStartFailed);
  std::exit(-1);
}

std::string SocketNextStep(const char* path) {
  return std::string("Remove what the daemon could not replace at ") + path +
         " (a directory, for example) and let its user create files in " + korvelin::kRuntimeDir +
         ".";
}

// Keeps a second daemon out for the life of the process; ends the start
// when another daemon runs or the lock cannot be had.
void TakeInstanceLockOrEnd() {
  using namespace korvelin;
  std::string problem;
  const int lock = TakeInstanceLock(kInstanceLockPath, &problem);
  if (lock == kInstanceLockHeld) {
    std::puts("ziravudoz already running!!");
    RefuseStart("Stop the running daemon first (kvctl status names its pid and user).");
  }
  if (lock < 0) {
    std::printf("Cannot take the instance lock %s: %s\n", kInstanceLockPath, problem.c_str());
    RefuseStart(std::string("Start the daemon as the owner of ") + kRuntimeDir + ", or remove " +
                kInstanceLockPath + " while no daemon runs.");
  }
  // The descriptor stays open, and the lock held, until the process ends.
}

// Takes the instance semaphore for the tools that look at it; a set that
// is another user's or cannot be taken is passed over with one line.
void TakeInstanceSemaphore() {
  using namespace korvelin;
  const int result = ChkDaemonInstance(kInstanceKey);
  if (result == 0) return;
  const int error = errno;
  uid_t owner = 0;
  std::string why;
  if (SemaphoreSetOwner(kInstanceKey, &owner) != 0) {
    why = std::string("cannot be created: ") + std::strerror(error);
  } else {
    why = (result == 2 ? "taken already, owned by " : "owned by ") + DescribeUser(owner);
  }
  std::printf("Instance semaphore 0x%X passed over: %s\n", kInstanceKey, why.c_str());
}

// Puts the access policy in force before anything is served; a policy that
// cannot be used ends the start, since serving without it would let in
// whom it keeps out.
void LoadAccessPolicyOrEnd() {
  using namespace korvelin;
  constexpr std::size_t kShown = 10;
  std::vector<policy::Problem> problems;
  if (LoadAccessPolicy(KORVELIN_POLICY_DIR, &problems) == 0) return;
  for (std::size_t i = 0; i < problems.size() && i < kShown; ++i) {
    std::printf("Access policy refused: %s\n", policy::ProblemText(problems[i]).c_str());
  }
  if (problems.size() > kShown) {
    std::printf("Access policy refused: %zu more problems\n", problems.size() - kShown);
  }
  RefuseStart(std::string("Correct the access policy in ") + KORVELIN_POLICY_DIR +
              " ('kvctl policy check' names every problem), or remove its files to let every "
              "user use every key.");
}

}  // namespace

namespace {

// Under systemd the service manager is the parent and keeps the process in
// its cgroup: everything of daemon_start but the forks and the new session.
void StayInForeground() {
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTSTP, SIG_IGN);
  if (chdir("/") != 0) {
    // "/" always exists; nothing depends on the working directory anyway.
  }
  umask(0);
}

korvelin::DaemonIdentity Identity() {
  korvelin::DaemonIdentity identity;
  identity.version = KORVELIN_VERSION;
  identity.pid = getpid();
  identity.uid = geteuid();
  const passwd* user = getpwuid(identity.uid);
  identity.user = user != nullptr ? user->pw_name : std::to_string(identity.uid);
  identity.started_unix = static_cast<int64_t>(std::time(nullptr));
  return identity;
}

// The keys at start-up, for the status socket and the service manager.
void FirstProbe() {
  korvelin::StaticMutexLock lock(&korvelin::brix_global_sem);
  korvelin::RecordProbe(korvelin::probe_viviro());
}

// The main loop's receive timeout, short enough for the watchdog: a quarter
// of its interval at most.
void FitReceiveTimeout(int sock) {
  const int64_t interval = korvelin::WatchdogIntervalUs();
  if (interval == 0) return;
  int64_t wait = std::min<int64_t>(interval / 4, 5000000);
  wait = std::max<int64_t>(wait, 10000);
  const timeval timeout{static_cast<time_t>(wait / 1000000),
                        static_cast<suseconds_t>(wait % 1000000)};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvelin;
  // Diagnostics must reach a redirected standard output at once: the daemon
  // ends by SIGKILL, which would drop anything still buffered.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // Before any thread exists, so that only the main loop takes SIGHUP (a
  // reload), and one sent during start-up waits for it.
  BlockReloadSignal();
  // A reader of standard output or error that went away must not end the
  // daemon: its writes fail instead.
  signal(SIGPIPE, SIG_IGN);

  if (argc > 1) {
    switch (getopt(argc, argv, "v")) {
      case 'v':
        return 0;
      case '?':
        std::puts("-v\tdisplays the current version ");
        return 1;
      default:
        break;  // only plain words: start as without arguments
    }
  }

  InitRequestLog();
  InitJournalLog();
  // Sockets passed by the service manager (socket activation): it started
  // this process for them and keeps it in its cgroup, so no detaching.
  ListenedSockets passed;
  std::string unusable;
  const int activated = TakeListenedSockets(&passed, &unusable);
  if (activated < 0) {
    std::printf("Cannot use the sockets passed by the service manager: %s\n", unusable.c_str());
    return -1;
  }
  if (InitNotify() || activated > 0) {
    StayInForeground();
  } else {
    daemon_start();
  }
  AllocateKeyTable();
  const std::string refused = PrepareRuntimeDirectory(kRuntimeDir);
  if (!refused.empty()) {
    std::printf("Unsafe runtime directory %s: %s\n", kRuntimeDir, refused.c_str());
    RefuseStart(std::string("Make ") + kRuntimeDir +
                " a directory (no symbolic link) owned by root or by the daemon's user, mode " +
                "0755, or remove it and the daemon creates it.");
  }
  TakeInstanceLockOrEnd();
  TakeInstanceSemaphore();
  LoadAccessPolicyOrEnd();

  if (passed.datagram >= 0) {
    SrvSock = passed.datagram;
    ConfigureRequestSocket(SrvSock);
  } else {
    SrvSock = uds_create_socket();
  }
  if (SrvSock == -1) {
    std::printf("Cannot create the socket %s: %s\n", kSocketPath, std::strerror(errno));
    RefuseStart(SocketNextStep(kSocketPath));
  }
  const int stream = passed.stream >= 0 ? passed.stream : CreateStreamSocket();
  if (stream == -1) {
    std::printf("Cannot create the socket %s: %s\n", kStreamSocketPath, std::strerror(errno));
    close(SrvSock);
    if (activated == 0) unlink(kSocketPath);
    RefuseStart(SocketNextStep(kStreamSocketPath));
  }
  FitReceiveTimeout(SrvSock);
  if (StartStatusSocket(Identity()) != 0) {
    std::printf("Cannot create the socket %s: %s\n", kStatusSocketPath, std::strerror(errno));
    close(SrvSock);
    if (activated == 0) {
      unlink(kSocketPath);
      unlink(kStreamSocketPath);
    }
    RefuseStart(SocketNextStep(kStatusSocketPath));
  }
  // Ready once the request socket takes requests; the key count follows
  // with the main loop's first STATUS= (the probe may wait on a slow key).
  Notify("READY=1");
  // The probe names a silent key's pass-over end in local time: the time
  // zone is read here, not first on the key path.
  tzset();
  // The starting command ends with 0 now; the pipe is closed with it, so
  // the daemon keeps nothing of it for its life.
  SendStartReport(0);
  // From here on no thread that serves writes its output itself.
  RouteKeyDiagnostics(PostDiagnostic);
  FirstProbe();
  int result;
  {
    Daemon daemon(SrvSock, KORVELIN_MAX_WAITING);
    result = daemon.Serve(stream, activated > 0);
  }
  FlushLogSinks(kLastLinesWait);
  return result;
}
