// Start-up steps of the daemon and the key worker's body.

#include "daemon/viviro_daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "daemon/daemon.h"
#include "daemon/instance_guard.h"
#include "daemon/service_status.h"
#include "daemon/start_report.h"
#include "daemon/usb_uds.h"
#include "key/failure_causes.h"
#include "key/operations/operation_table.h"
#include "key/operations/result_codes.h"
#include "key/wire.h"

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

int thread_start(Daemon& daemon, std::unique_ptr<ServiceDatagram> dg) {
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
  daemon.Finish(std::move(dg), kind, result, report);
  return 0;
}

void BlockReloadSignal() {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
}

}  // namespace korvelin
