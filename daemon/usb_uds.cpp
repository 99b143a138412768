#include "daemon/usb_uds.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

namespace korvelin {

int SrvSock = -1;
std::atomic<pid_t> thread_manager_pid{0};

namespace {

// The bind length counts the family field and the path without its
// terminating zero.
constexpr socklen_t kBindLength = offsetof(sockaddr_un, sun_path) + sizeof kSocketPath - 1;
static_assert(kBindLength == 28);
static_assert(sizeof kSocketPath <= sizeof(sockaddr_un{}.sun_path));

constexpr int kIdleSeconds = 5;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

int uds_create_socket() {
  const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (sock == -1) return -1;
  unlink(kSocketPath);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kSocketPath, sizeof kSocketPath - 1);
  if (bind(sock, reinterpret_cast<const sockaddr*>(&address), kBindLength) == -1) {
    close(sock);
    return -1;
  }
  if (chmod(kSocketPath, 0777) == -1) {
    close(sock);
    unlink(kSocketPath);
    return -1;
  }
  return sock;
}

int uds_wait_on_select(int sock, fd_set set) {
  for (;;) {
    FD_SET(sock, &set);
    timeval timeout{kIdleSeconds, 0};
    const int ready = select(sock + 1, &set, nullptr, nullptr, &timeout);
    if (ready == -1) return -1;
    if (ready > 0) return 0;
    if (thread_manager_handler() == -1) return -1;
    if (daemon_files_handler() == -1) return -1;
  }
}

std::unique_ptr<ServiceDatagram> uds_read_socket(int sock) {
  // Value-initialised: bytes beyond a short datagram read as zero.
  std::unique_ptr<ServiceDatagram> dg(new (std::nothrow) ServiceDatagram{});
  if (!dg) return nullptr;
  // The whole address capacity, so that senders bound to long paths can be
  // answered too.
  dg->sender_len = sizeof dg->sender;
  const ssize_t received = recvfrom(sock, dg->body, sizeof dg->body, 0,
                                    reinterpret_cast<sockaddr*>(&dg->sender), &dg->sender_len);
  if (received == -1) {
    std::printf("<Main thread> Recvfrom failed: %s \n", std::strerror(errno));
    return nullptr;
  }
  return dg;
}

int uds_write_socket(int sock, const ServiceDatagram& dg) {
  const ssize_t sent = sendto(sock, dg.body, static_cast<std::size_t>(dg.reply_len), 0,
                              reinterpret_cast<const sockaddr*>(&dg.sender), dg.sender_len);
  return sent == -1 ? -1 : 0;
}

int daemon_files_handler() {
  struct stat info {};
  return stat(kSocketPath, &info) == 0 ? 0 : -1;
}

int thread_manager_handler() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(thread_manager_pid.load()));
  File status(std::fopen(path, "r"));
  if (!status) return 0;
  // The state line is looked up by its label: current kernels put other
  // lines (Umask) between the name line and the state line.
  char line[256];
  while (std::fgets(line, sizeof line, status.get()) != nullptr) {
    char label[32];
    char state[32];
    if (std::sscanf(line, "%31s %31s", label, state) != 2) continue;
    if (std::strcmp(label, "State:") == 0) return state[0] == 'Z' ? -1 : 0;
  }
  return 0;
}

}  // namespace korvelin
