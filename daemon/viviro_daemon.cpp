// Start-up steps of the daemon, its main loop and the workers' request
// serving.

#include "daemon/viviro_daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "daemon/access_control.h"
#include "daemon/dispatch_stage.h"
#include "daemon/instance_guard.h"
#include "daemon/log_sink.h"
#include "daemon/reply_budget.h"
#include "daemon/reply_route.h"
#include "daemon/request_log.h"
#include "daemon/scheduler.h"
#include "daemon/service_status.h"
#include "daemon/start_report.h"
#include "daemon/status_socket.h"
#include "daemon/stream_server.h"
#include "daemon/systemd_notify.h"
#include "daemon/usb_uds.h"
#include "daemon/user_lines.h"
#include "key/failure_causes.h"
#include "key/operations/operation_table.h"
#include "key/operations/result_codes.h"
#include "key/sync/mutex.h"
#include "key/wire.h"
#include "korvelin_config.h"

namespace korvelin {

namespace {

// Gives up the controlling terminal (the older numbering of TIOCNOTTY). The
// setsid after the second fork is what really detaches; this is kept for
// terminals that still honour it.
constexpr unsigned long kGiveUpTerminal = 0x7471;

// Instance semaphore set permissions: every user may see whether a daemon
// runs, only the daemon's user may take or change it (the instance lock is
// what keeps a second daemon out, daemon/instance_guard.h).
constexpr int kInstanceSemFlags = IPC_CREAT | 0644;

// Proceed only while nobody holds the semaphore, then raise it for the life
// of the process; both at once, so that two starts cannot both succeed.
constexpr sembuf op_lock[2] = {
    {0, 0, IPC_NOWAIT},
    {0, 1, SEM_UNDO},
};

// Forks; the parent ends with status 0, a failed fork ends with 255.
void ForkAndLeaveParent() {
  const pid_t child = fork();
  if (child < 0) std::exit(-1);
  if (child > 0) std::exit(0);
}

// Whether the daemon made its request sockets (and so removes them at the
// end); sockets the service manager passed are its own.
std::atomic<bool> sockets_made{true};

// Closes the socket and removes its path before the daemon ends.
void ReleaseSocket() {
  close(SrvSock);
  if (sockets_made.load()) {
    unlink(kSocketPath);
    unlink(kStreamSocketPath);
  }
  RemoveStatusSocket();
}

// No orderly stop exists: end the process and every worker at once; the
// kernel gives back the instance semaphore.
[[noreturn]] void EndNow() {
  ReleaseSocket();
  kill(getpid(), SIGKILL);
  std::abort();  // not reached
}

// How often the liveness checks run while requests keep coming; the idle
// wait runs them after the same time without a request.
constexpr auto kCheckInterval = std::chrono::seconds(5);
// How often the counts of left-out lines of quiet users are written.
constexpr auto kFlushInterval = std::chrono::seconds(1);

// While serving, lines only queue: writing may block and a key or a reply
// must never wait for it.
void Say(std::string line) {
  PostDiagnostic(std::move(line));
}

Scheduler& KeyScheduler() {
  // Lives as long as the process: the daemon ends only by SIGKILL or exit.
  static Scheduler scheduler(KORVELIN_MAX_WAITING, [](const ServiceDatagram& dg, KeyTarget* key) {
    return ReadRequestTarget(dg, key);
  });
  return scheduler;
}

ReplyBudget& Budget() {
  static ReplyBudget budget(SrvSock);
  return budget;
}

StreamServer& Stream() {
  static StreamServer server;  // lives for the process
  return server;
}

// Requests not run because their reply could not reach the sender.
std::atomic<uint64_t> undeliverable{0};

// Lines that a client's requests cause, bounded per user: replies that
// failed, requests not run for want of a reply address, and the rest
// (throttling, refused replies, drops).
UserLines& SendErrorLines() {
  static UserLines lines(1, std::chrono::seconds(1));
  return lines;
}
UserLines& UndeliverableLines() {
  static UserLines lines(1, std::chrono::minutes(1));
  return lines;
}
UserLines& ClientLines() {
  static UserLines lines(4, std::chrono::seconds(1));
  return lines;
}

void SayFor(UserLines& lines, uid_t uid, std::string line) {
  std::string out = lines.Pass(uid, std::move(line), std::chrono::steady_clock::now());
  if (!out.empty()) Say(std::move(out));
}

// Writes what the limits left out of users that have fallen quiet.
void FlushClientLines() {
  const auto now = std::chrono::steady_clock::now();
  for (UserLines* lines : {&SendErrorLines(), &UndeliverableLines(), &ClientLines()}) {
    for (std::string& line : lines->Flush(now)) Say(std::move(line));
  }
  FlushRequestLogSummaries();
}

// The status socket's queue counters, read on its own thread.
QueueCounts CurrentQueueCounts() {
  const SchedulerCounts counts = KeyScheduler().Counts();
  const StreamCounts stream = Stream().Counts();
  return {counts.waiting,
          counts.dropped,
          counts.throttled,
          Budget().Dropped(),
          undeliverable.load(std::memory_order_relaxed),
          stream.connections,
          stream.refused,
          stream.stalled};
}

// Sends a reply without waiting, unless its user holds too many unread ones.
void SendReply(const ServiceDatagram& dg) {
  if (dg.stream_id != 0) {
    // A connection takes its replies in order, one at a time: nothing of
    // the datagram socket's send buffer to share.
    Stream().Reply(dg.stream_id, dg.body);
    return;
  }
  const uid_t uid = dg.sender_cred.uid;
  std::string refused;
  if (!Budget().Admit(dg, &refused)) {
    if (!refused.empty()) SayFor(ClientLines(), uid, refused);
    return;
  }
  if (uds_write_socket(SrvSock, dg) == -1) {
    SayFor(SendErrorLines(), uid, "sock error !! user " + std::to_string(uid));
  }
}

// Settles where the reply to `dg` goes; false when the request must not
// run, because nobody (or somebody other than its sender) would get the
// reply.
bool ReplyCanReachSender(const ReplyRoutes& routes, ServiceDatagram* dg) {
  const RouteProblem problem = CheckReplyRoute(routes, dg);
  if (problem == RouteProblem::kNone) return true;
  undeliverable.fetch_add(1, std::memory_order_relaxed);
  // The daemon's own datagrams are dropped without a word.
  if (problem != RouteProblem::kFromDaemon && problem != RouteProblem::kNoCredentials) {
    const uid_t uid = dg->sender_cred.uid;
    SayFor(UndeliverableLines(), uid,
           "Request of user " + std::to_string(uid) + " (pid " +
               std::to_string(dg->sender_cred.pid) + ") not run: " + RouteProblemText(problem) +
               "; the reply could not reach its sender. Clients in a container or another "
               "namespace use the stream socket " +
               kStreamSocketPath + " (KORVELIN_DAEMON names it)");
  }
  return false;
}

// SIGHUP asks for a reload of the access policy. It stays blocked in every
// thread and is read from a signalfd, never taken by a handler: reading
// files and taking locks have no place in one.
std::atomic<int> reload_signal_fd{-1};
Mutex reload_mutex;

// Puts the policy files in force afresh when a SIGHUP waits, or keeps the
// policy in force when they fail a check; tells the service manager
// meanwhile. Called by the main loop and by the stream thread before either
// judges a request, so that a request sent after the signal meets the new
// rules on either socket; one that comes during a reload waits for it.
void ReloadWhenAsked() EXCLUDES(reload_mutex) {
  const int fd = reload_signal_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  MutexLock lock(&reload_mutex);
  signalfd_siginfo info;
  bool asked = false;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) asked = true;
  if (!asked) return;
  Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicros()));
  std::string line;
  ReloadAccessPolicy(KORVELIN_POLICY_DIR, &line);
  Say(std::move(line));
  Notify("READY=1");
}

// Answers a request that the access policy refuses as a refused operation
// is answered (20022, the block as sent), before it is scheduled: it costs
// no key time and no USB traffic, and the guess throttle never sees it.
// True when it was refused.
bool RefusedByPolicy(std::unique_ptr<ServiceDatagram>* dg) {
  DispatchReport report;
  const auto read_target = [&] {
    KeyTarget key;
    report.decoded = ReadRequestTarget(**dg, &key, &report.op_code);
    report.serial = key.serial;
    report.model = key.model;
    return policy::Target{report.decoded, key.serial, key.model, report.op_code};
  };
  if (AccessAllowed((*dg)->sender_cred.uid, read_target, &report.denied_by)) return false;
  report.denied = true;
  const auto kind = static_cast<int32_t>(LoadLe32((*dg)->body));
  StoreLe32((*dg)->body, static_cast<uint32_t>(kResultNoKey));
  (*dg)->reply_len = static_cast<int32_t>(kDatagramSize);
  RecordRequest(**dg, kind, &report);  // before the reply, as in AnswerWithoutKey
  SendReply(**dg);
  LogRequest(**dg, kind, &report);
  return true;
}

// Queues a request that needs a key, unless the policy refuses it.
void SubmitForKeys(std::unique_ptr<ServiceDatagram> dg) {
  ReloadWhenAsked();
  if (RefusedByPolicy(&dg)) return;
  std::string dropped;
  const uid_t uid = dg->sender_cred.uid;
  KeyScheduler().Submit(std::move(dg), &dropped);
  if (!dropped.empty()) SayFor(ClientLines(), uid, dropped);
}

void* KeyWorker(void*) {
  for (;;) {
    std::unique_ptr<ServiceDatagram> dg = KeyScheduler().Next();
    if (!dg) return nullptr;
    thread_start(std::move(dg));
  }
}

bool StartKeyWorker() {
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, KeyWorker, nullptr);
  if (rc != 0) {
    // Before serving: nothing else writes yet, and the line must be out
    // before the daemon ends.
    std::printf("<Main thread> Cannot start the key worker: %s \n", std::strerror(rc));
    return false;
  }
  pthread_detach(thread);
  return true;
}

}  // namespace

void daemon_start() {
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTSTP, SIG_IGN);

  // The starting command stays until the daemon serves or has failed, and
  // ends with its status: a start that fails must not look like one that
  // worked.
  if (OpenStartReport() != 0) std::exit(-1);
  const pid_t child = fork();
  if (child < 0) std::exit(-1);
  if (child > 0) std::exit(AwaitStartReport());
  setpgrp();
  const int tty = open("/dev/tty", O_RDWR);
  if (tty >= 0) {
    ioctl(tty, kGiveUpTerminal, 0);
    close(tty);
  }
  setpgrp();
  ForkAndLeaveParent();

  setsid();
  if (chdir("/") != 0) {
    // "/" always exists; nothing depends on the working directory anyway.
  }
  umask(0);
}

void AllocateKeyTable() {
  // Only the start-up thread runs yet, so this never waits; the table is
  // written under its mutex here as everywhere else.
  StaticMutexLock lock(&brix_global_sem);
  for (std::size_t i = 0; i < kKeySlots; ++i) {
    // Slots live for the process and are never freed.
    p_viviro_table[i] = new (std::nothrow) KeySlot{};
    if (p_viviro_table[i] == nullptr) std::printf("null tables %d\n", static_cast<int>(i));
  }
}

int ChkDaemonInstance(int key) {
  const int id = semget(key, 1, kInstanceSemFlags);
  if (id == -1) return 1;
  // Another user's set says nothing about this daemon: its owner may set it
  // to anything at any time.
  uid_t owner = 0;
  if (SemaphoreSetOwner(key, &owner) == 0 && owner != geteuid()) return 1;
  sembuf ops[2] = {op_lock[0], op_lock[1]};
  return semop(id, ops, 2) == -1 ? 2 : 0;
}

bool RequestNeedsKey(const ServiceDatagram& dg) {
  const auto kind = static_cast<int32_t>(LoadLe32(dg.body));
  return kind == kPlainRequestKind || kind == kEnvelopeRequestKind;
}

void AnswerWithoutKey(std::unique_ptr<ServiceDatagram> dg) {
  const auto kind = static_cast<int32_t>(LoadLe32(dg->body));
  StoreLe32(dg->body, static_cast<uint32_t>(kResultUnknownKind));
  dg->reply_len = static_cast<int32_t>(kDatagramSize);
  // Recorded before the reply leaves, so that a client that asks the status
  // socket as soon as it has the reply finds it.
  RecordRequest(*dg, kind, nullptr);
  SendReply(*dg);
  LogRequest(*dg, kind, nullptr);
}

bool ReadRequestTarget(const ServiceDatagram& dg, KeyTarget* target, uint8_t* op_code) {
  const auto kind = static_cast<int32_t>(LoadLe32(dg.body));
  KeyParam param{};
  if (kind == kPlainRequestKind) {
    std::array<uint8_t, kPlainBlockSize> copy;
    std::memcpy(copy.data(), dg.body + kRequestBlockOffset, copy.size());
    DecodeInParam(copy.data(), &param);
  } else if (kind == kEnvelopeRequestKind) {
    std::array<uint8_t, kRecordSize> record{};
    EnvelopeState state{};
    const bool opened =
        ActiveEnvelope().Open(dg.body + kRequestBlockOffset, record.data(), &state) == 0;
    if (opened) ReadInRecord(record.data(), &param);
    OPENSSL_cleanse(record.data(), record.size());
    OPENSSL_cleanse(&state, sizeof state);
    if (!opened) return false;
  } else {
    return false;
  }
  *target = KeyTarget{param.Serial, param.Model};
  if (op_code != nullptr) *op_code = param.OpCode;
  OPENSSL_cleanse(&param, sizeof param);
  return true;
}

KeyOutcome OutcomeOf(int result, const DispatchReport& report) {
  if (!report.decoded) return KeyOutcome::kNotCounted;
  // Only a success that sent the key's password shows the sender knows it;
  // a check needs none and must not wipe the failures off the record.
  if (result == 0) {
    return SendsPassword(report.op_code) ? KeyOutcome::kSucceeded : KeyOutcome::kNotCounted;
  }
  // A refusal of the checks (or an operation this key does not have) never
  // reached the key; anything else is the key's or the link's failure.
  for (int i = 0; i < report.tries; ++i) {
    const int code = report.codes[i];
    if (code == 0) continue;  // ran, but the reply could not be made
    const int stage = StageOfResult(code);
    if (stage != kStageChecks && stage != kStageNotAllowed) return KeyOutcome::kFailedOnKey;
  }
  return KeyOutcome::kNotCounted;
}

int thread_start(std::unique_ptr<ServiceDatagram> dg) {
  if (!dg) {
    thread_manager_pid = getppid();
    return 0;
  }
  const auto kind = static_cast<int32_t>(LoadLe32(dg->body));
  DispatchReport report;
  int result;
  {
    StaticMutexLock lock(&brix_global_sem);
    result = ioctl_viviro(dg.get(), &report);
    RecordProbe(report.keys_found);
    StoreLe32(dg->body, static_cast<uint32_t>(result));
    dg->reply_len = static_cast<int32_t>(kDatagramSize);
  }
  const std::string throttled = KeyScheduler().Finished(
      dg->sender_cred.uid, KeyTarget{report.serial, report.model}, OutcomeOf(result, report));
  RecordRequest(*dg, kind, &report);  // before the reply, as in AnswerWithoutKey
  SendReply(*dg);
  RecordDuration(report, MonotonicMicros() - dg->received_us);
  if (!throttled.empty()) SayFor(ClientLines(), dg->sender_cred.uid, throttled);
  LogRequest(*dg, kind, &report);
  return 0;
}

namespace {

// Where every received request goes, from the datagram socket (once its
// reply can reach the sender) or a stream connection: at once when it needs
// no key, else to wait for the key worker.
void TakeRequest(std::unique_ptr<ServiceDatagram> dg) {
  if (RequestNeedsKey(*dg)) {
    SubmitForKeys(std::move(dg));
  } else {
    AnswerWithoutKey(std::move(dg));
  }
}

}  // namespace

void BlockReloadSignal() {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
}

int Serve(int stream_fd, bool sockets_passed) {
  sockets_made.store(!sockets_passed);
  SetSocketFileWatched(!sockets_passed);
  if (!StartKeyWorker()) {
    ReleaseSocket();
    return -1;
  }
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  reload_signal_fd.store(signalfd(-1, &hup, SFD_NONBLOCK | SFD_CLOEXEC));
  if (reload_signal_fd.load() < 0) {
    Say(std::string("SIGHUP cannot be taken (signalfd: ") + std::strerror(errno) +
        "): the access policy is read again only at the next start");
  }
  if (stream_fd >= 0 && Stream().Start(stream_fd, TakeRequest) != 0) {
    Say(std::string("Cannot serve the socket ") + kStreamSocketPath + ": " + std::strerror(errno));
  }
  SetQueueCountsSource(CurrentQueueCounts);
  SetPolicySource(CurrentPolicyView);
  const ReplyRoutes routes =
      DaemonReplyRoutes({kSocketPath, kStreamSocketPath, kStatusSocketPath}, sockets_passed);
  auto last_check = std::chrono::steady_clock::now();
  auto last_flush = last_check;
  for (;;) {
    // A steady stream of requests never lets the idle wait run its checks.
    NotifyTick();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check >= kCheckInterval) {
      if (uds_liveness_checks() == -1) EndNow();
      last_check = now;
    }
    if (now - last_flush >= kFlushInterval) {
      FlushClientLines();
      last_flush = now;
    }

    std::unique_ptr<ServiceDatagram> dg;
    const int received = uds_receive(SrvSock, &dg, FlushClientLines,
                                     reload_signal_fd.load(std::memory_order_relaxed));
    if (received == kReceiveEnd) EndNow();
    if (received == kReceiveInterrupted) {
      ReloadWhenAsked();
      continue;
    }
    if (received != 0) {
      ReleaseSocket();
      return -1;
    }
    if (!ReplyCanReachSender(routes, dg.get())) continue;
    TakeRequest(std::move(dg));
  }
}

}  // namespace korvelin
