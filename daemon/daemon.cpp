#include "daemon/daemon.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "daemon/access_control.h"
#include "daemon/log_sink.h"
#include "daemon/request_log.h"
#include "daemon/status_socket.h"
#include "daemon/systemd_notify.h"
#include "daemon/usb_uds.h"
#include "daemon/viviro_daemon.h"
#include "key/wire.h"
#include "korvelin_config.h"

namespace korvelin {
namespace {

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

bool ReadTarget(const ServiceDatagram& dg, KeyTarget* key) {
  return ReadRequestTarget(dg, key);
}

}  // namespace

Daemon::Daemon(int datagram_fd, std::size_t max_waiting)
    : datagram_fd_(datagram_fd),
      scheduler_(max_waiting, ReadTarget),
      budget_(datagram_fd),
      send_error_lines_(1, std::chrono::seconds(1)),
      undeliverable_lines_(1, std::chrono::minutes(1)),
      client_lines_(4, std::chrono::seconds(1)) {}

Daemon::~Daemon() {
  SetQueueCountsSource(nullptr);
  scheduler_.Stop();
  if (key_worker_started_) pthread_join(key_worker_, nullptr);
  const int fd = reload_signal_fd_.exchange(-1);
  if (fd >= 0) close(fd);
}

void Daemon::SayFor(UserLines& lines, uid_t uid, std::string line) {
  std::string out = lines.Pass(uid, std::move(line), std::chrono::steady_clock::now());
  if (!out.empty()) Say(std::move(out));
}

// Writes what the limits left out of users that have fallen quiet.
void Daemon::FlushClientLines() {
  const auto now = std::chrono::steady_clock::now();
  for (UserLines* lines : {&send_error_lines_, &undeliverable_lines_, &client_lines_}) {
    for (std::string& line : lines->Flush(now)) Say(std::move(line));
  }
  FlushRequestLogSummaries();
}

QueueCounts Daemon::Counts() const {
  const SchedulerCounts counts = scheduler_.Counts();
  const StreamCounts stream = stream_.Counts();
  return {counts.waiting,
          counts.dropped,
          counts.throttled,
          budget_.Dropped(),
          undeliverable_.load(std::memory_order_relaxed),
          stream.connections,
          stream.refused,
          stream.stalled};
}

// Sends a reply without waiting, unless its user holds too many unread ones.
void Daemon::SendReply(const ServiceDatagram& dg) {
  if (dg.stream_id != 0) {
    // A connection takes its replies in order, one at a time: nothing of
    // the datagram socket's send buffer to share.
    stream_.Reply(dg.stream_id, dg.body);
    return;
  }
  const uid_t uid = dg.sender_cred.uid;
  std::string refused;
  if (!budget_.Admit(dg, &refused)) {
    if (!refused.empty()) SayFor(client_lines_, uid, refused);
    return;
  }
  if (uds_write_socket(datagram_fd_, dg) == -1) {
    SayFor(send_error_lines_, uid, "sock error !! user " + std::to_string(uid));
  }
}

// Settles where the reply to `dg` goes; false when the request must not
// run, because nobody (or somebody other than its sender) would get the
// reply.
bool Daemon::ReplyCanReachSender(const ReplyRoutes& routes, ServiceDatagram* dg) {
  const RouteProblem problem = CheckReplyRoute(routes, dg);
  if (problem == RouteProblem::kNone) return true;
  undeliverable_.fetch_add(1, std::memory_order_relaxed);
  // The daemon's own datagrams are dropped without a word.
  if (problem != RouteProblem::kFromDaemon && problem != RouteProblem::kNoCredentials) {
    const uid_t uid = dg->sender_cred.uid;
    SayFor(undeliverable_lines_, uid,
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
// files and taking locks have no place in one. Called by the main loop and
// by the stream thread before either judges a request, so that a request
// sent after the signal meets the new rules on either socket; one that
// comes during a reload waits for it. A policy that fails a check leaves the
// one in force.
void Daemon::ReloadWhenAsked() {
  const int fd = reload_signal_fd_.load(std::memory_order_relaxed);
  if (fd < 0) return;
  MutexLock lock(&reload_mutex_);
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
bool Daemon::RefusedByPolicy(std::unique_ptr<ServiceDatagram>* dg) {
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

void Daemon::SubmitForKeys(std::unique_ptr<ServiceDatagram> dg) {
  ReloadWhenAsked();
  if (RefusedByPolicy(&dg)) return;
  std::string dropped;
  const uid_t uid = dg->sender_cred.uid;
  scheduler_.Submit(std::move(dg), &dropped);
  if (!dropped.empty()) SayFor(client_lines_, uid, dropped);
}

void Daemon::Take(std::unique_ptr<ServiceDatagram> dg) {
  if (RequestNeedsKey(*dg)) {
    SubmitForKeys(std::move(dg));
  } else {
    AnswerWithoutKey(std::move(dg));
  }
}

void Daemon::AnswerWithoutKey(std::unique_ptr<ServiceDatagram> dg) {
  const auto kind = static_cast<int32_t>(LoadLe32(dg->body));
  StoreLe32(dg->body, static_cast<uint32_t>(kResultUnknownKind));
  dg->reply_len = static_cast<int32_t>(kDatagramSize);
  // Recorded before the reply leaves, so that a client that asks the status
  // socket as soon as it has the reply finds it.
  RecordRequest(*dg, kind, nullptr);
  SendReply(*dg);
  LogRequest(*dg, kind, nullptr);
}

void Daemon::Finish(std::unique_ptr<ServiceDatagram> dg, int32_t kind, int result,
                    const DispatchReport& report) {
  const std::string throttled = scheduler_.Finished(
      dg->sender_cred.uid, KeyTarget{report.serial, report.model}, OutcomeOf(result, report));
  RecordRequest(*dg, kind, &report);  // before the reply, as in AnswerWithoutKey
  SendReply(*dg);
  RecordDuration(report, MonotonicMicros() - dg->received_us);
  if (!throttled.empty()) SayFor(client_lines_, dg->sender_cred.uid, throttled);
  LogRequest(*dg, kind, &report);
}

void Daemon::RunKeys() {
  for (;;) {
    std::unique_ptr<ServiceDatagram> dg = scheduler_.Next();
    if (!dg) return;
    thread_start(*this, std::move(dg));
  }
}

// Closes the socket and removes its path before the daemon ends.
void Daemon::ReleaseSockets() {
  close(datagram_fd_);
  if (sockets_made_.load()) {
    unlink(kSocketPath);
    unlink(kStreamSocketPath);
  }
  RemoveStatusSocket();
}

// No orderly stop exists: end the process and every worker at once; the
// kernel gives back the instance semaphore.
void Daemon::EndNow() {
  ReleaseSockets();
  kill(getpid(), SIGKILL);
  std::abort();  // not reached
}

int Daemon::Serve(int stream_fd, bool sockets_passed) {
  sockets_made_.store(!sockets_passed);
  SetSocketFileWatched(!sockets_passed);
  const auto run_keys = [](void* daemon) -> void* {
    static_cast<Daemon*>(daemon)->RunKeys();
    return nullptr;
  };
  const int rc = pthread_create(&key_worker_, nullptr, run_keys, this);
  if (rc != 0) {
    // Before serving: nothing else writes yet, and the line must be out
    // before the daemon ends.
    std::printf("<Main thread> Cannot start the key worker: %s \n", std::strerror(rc));
    ReleaseSockets();
    return -1;
  }
  key_worker_started_ = true;

  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  reload_signal_fd_.store(signalfd(-1, &hup, SFD_NONBLOCK | SFD_CLOEXEC));
  if (reload_signal_fd_.load() < 0) {
    Say(std::string("SIGHUP cannot be taken (signalfd: ") + std::strerror(errno) +
        "): the access policy is read again only at the next start");
  }
  if (stream_fd >= 0 && stream_.Start(stream_fd, [this](std::unique_ptr<ServiceDatagram> dg) {
        Take(std::move(dg));
      }) != 0) {
    Say(std::string("Cannot serve the socket ") + kStreamSocketPath + ": " + std::strerror(errno));
  }
  SetQueueCountsSource([this] { return Counts(); });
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
    const int received = uds_receive(
        datagram_fd_, &dg, [this] { FlushClientLines(); },
        reload_signal_fd_.load(std::memory_order_relaxed));
    if (received == kReceiveEnd) EndNow();
    if (received == kReceiveInterrupted) {
      ReloadWhenAsked();
      continue;
    }
    if (received != 0) {
      ReleaseSockets();
      return -1;
    }
    if (!ReplyCanReachSender(routes, dg.get())) continue;
    Take(std::move(dg));
  }
}

}  // namespace korvelin
