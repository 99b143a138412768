// Start-up steps of the daemon, its main loop and the workers' request
// serving.

#include "daemon/viviro_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "daemon/request_log.h"
#include "daemon/service_status.h"
#include "daemon/status_socket.h"
#include "daemon/systemd_notify.h"
#include "daemon/usb_uds.h"
#include "daemon/worker_pool.h"
#include "key/wire.h"

namespace korvelin {

pthread_mutex_t brix_global_sem = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Gives up the controlling terminal (the older numbering of TIOCNOTTY). The
// setsid after the second fork is what really detaches; this is kept for
// terminals that still honour it.
constexpr unsigned long kGiveUpTerminal = 0x7471;

// Instance semaphore set permissions: every user may see whether a daemon
// runs, only the daemon's user may take or change it.
constexpr int kInstanceSemFlags = IPC_CREAT | 0644;

// Proceed only while nobody holds the semaphore, then raise it for the life
// of the process; both at once, so that two starts cannot both succeed.
constexpr sembuf op_lock[2] = {
    {0, 0, IPC_NOWAIT},
    {0, 1, SEM_UNDO},
};

class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~MutexLock() { pthread_mutex_unlock(mutex_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// Forks; the parent ends with status 0, a failed fork ends with 255.
void ForkAndLeaveParent() {
  const pid_t child = fork();
  if (child < 0) std::exit(-1);
  if (child > 0) std::exit(0);
}

// Closes the socket and removes its path before the daemon ends.
void ReleaseSocket() {
  close(SrvSock);
  unlink(kSocketPath);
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
// How long the main thread waits for a free worker before it looks at the
// clock again.
constexpr auto kRoomWait = std::chrono::milliseconds(500);

void SendReply(const ServiceDatagram& dg) {
  if (uds_write_socket(SrvSock, dg) == -1) std::puts("sock error !! ");
}

}  // namespace

void daemon_start() {
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTSTP, SIG_IGN);

  ForkAndLeaveParent();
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
  for (std::size_t i = 0; i < kKeySlots; ++i) {
    // Slots live for the process and are never freed.
    p_viviro_table[i] = new (std::nothrow) KeySlot{};
    if (p_viviro_table[i] == nullptr) std::printf("null tables %d\n", static_cast<int>(i));
  }
}

int ChkDaemonInstance(int key) {
  const int id = semget(key, 1, kInstanceSemFlags);
  if (id == -1) {
    std::puts("semget error");
    return 1;
  }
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

ArrivalOrder& KeyTurns() {
  static ArrivalOrder turns(KORVELIN_MAX_WORKERS);
  return turns;
}

int thread_start(std::unique_ptr<ServiceDatagram> dg, uint64_t turn) {
  if (!dg) {
    thread_manager_pid = getppid();
    return 0;
  }
  const auto kind = static_cast<int32_t>(LoadLe32(dg->body));
  DispatchReport report;
  KeyTurns().Wait(turn);
  {
    MutexLock lock(&brix_global_sem);
    const int result = ioctl_viviro(dg.get(), &report);
    RecordProbe(report.keys_found);
    StoreLe32(dg->body, static_cast<uint32_t>(result));
    dg->reply_len = static_cast<int32_t>(kDatagramSize);
  }
  KeyTurns().End();
  RecordRequest(*dg, kind, &report);  // before the reply, as in AnswerWithoutKey
  SendReply(*dg);
  LogRequest(*dg, kind, &report);
  return 0;
}

int Serve() {
  // Lives as long as the process: the daemon ends only by SIGKILL or exit.
  static WorkerPool pool(KORVELIN_MAX_WORKERS, thread_start);
  auto last_check = std::chrono::steady_clock::now();
  for (;;) {
    // A steady stream of requests never lets the idle wait run its checks.
    NotifyTick();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check >= kCheckInterval) {
      if (uds_liveness_checks() == -1) EndNow();
      last_check = now;
    }
    if (!pool.WaitForRoom(kRoomWait)) continue;

    std::unique_ptr<ServiceDatagram> dg;
    const int received = uds_receive(SrvSock, &dg);
    if (received == kReceiveEnd) EndNow();
    if (received != 0) {
      ReleaseSocket();
      return -1;
    }
    if (RequestNeedsKey(*dg)) {
      pool.Submit(std::move(dg));
    } else {
      AnswerWithoutKey(std::move(dg));
    }
  }
}

}  // namespace korvelin
