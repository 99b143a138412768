// ziravudoz: the key service daemon. Starts once, detaches, guards against a
// second instance, then serves request datagrams on its socket until the
// socket file disappears or waiting on it fails.

#include "daemon/viviro_daemon.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "daemon/usb_uds.h"
#include "key/wire.h"

namespace korvelin {

pthread_mutex_t brix_global_sem = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Gives up the controlling terminal (the older numbering of TIOCNOTTY). The
// setsid after the second fork is what really detaches; this is kept for
// terminals that still honour it.
constexpr unsigned long kGiveUpTerminal = 0x7471;

// Runtime directory: searchable by every user, so that clients of any user
// reach the socket inside it; writable only by the daemon's user.
constexpr mode_t kRuntimeDirMode = 0755;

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
}

int Serve() {
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    if (uds_wait_on_select(SrvSock, set) == -1) {
      // No orderly stop exists: end the process and every worker at once;
      // the kernel gives back the instance semaphore.
      ReleaseSocket();
      kill(getpid(), SIGKILL);
    }
    std::unique_ptr<ServiceDatagram> dg = uds_read_socket(SrvSock);
    if (!dg) {
      ReleaseSocket();
      return -1;
    }
    StartWorker(std::move(dg), pthread_create);
  }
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

int thread_start(std::unique_ptr<ServiceDatagram> dg) {
  pthread_detach(pthread_self());
  if (!dg) {
    thread_manager_pid = getppid();
    return 0;
  }
  {
    MutexLock lock(&brix_global_sem);
    const int result = ioctl_viviro(dg.get());
    StoreLe32(dg->body, static_cast<uint32_t>(result));
    dg->reply_len = static_cast<int32_t>(kDatagramSize);
  }
  if (uds_write_socket(SrvSock, *dg) == -1) std::puts("sock error !! ");
  return 0;
}

int StartWorker(std::unique_ptr<ServiceDatagram> dg, ThreadCreator create) {
  pthread_t worker;
  ServiceDatagram* handed_over = dg.release();
  const int rc = create(&worker, nullptr, thread_entry, handed_over);
  if (rc != 0) {
    // The worker never ran: the datagram is still ours to drop.
    dg.reset(handed_over);
    std::printf("<Main thread> Cannot start a worker thread, request dropped: %s \n",
                std::strerror(rc));
  }
  return rc;
}

void* thread_entry(void* datagram) {
  thread_start(std::unique_ptr<ServiceDatagram>(static_cast<ServiceDatagram*>(datagram)));
  return nullptr;
}

}  // namespace korvelin

int main(int argc, char** argv) {
  using namespace korvelin;
  // Diagnostics must reach a redirected standard output at once: the daemon
  // ends by SIGKILL, which would drop anything still buffered.
  setvbuf(stdout, nullptr, _IONBF, 0);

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

  daemon_start();
  AllocateKeyTable();
  mkdir(kRuntimeDir, kRuntimeDirMode);

  switch (ChkDaemonInstance(kInstanceKey)) {
    case 1:
      std::puts("Internal Error Occured:Unable to start daemon!!");
      std::exit(-1);
    case 2:
      std::puts("ziravudoz already running!!");
      std::exit(-1);
    default:
      break;
  }

  SrvSock = uds_create_socket();
  if (SrvSock == -1) return -1;
  return Serve();
}
