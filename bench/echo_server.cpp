// korvelin-bench-echo: the floor of the end-to-end benchmark. One thread
// receives each datagram on a Unix datagram socket and sends it straight
// back, the same round trip as a daemon request without any of its work.
//
// Usage: korvelin-bench-echo PATH. Serves until killed; removes a socket file
// left at PATH before binding.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) {
    std::fprintf(stderr, "%s: path too long\n", argv[1]);
    return 2;
  }
  std::strcpy(address.sun_path, argv[1]);
  const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (sock == -1) {
    std::perror("socket");
    return 1;
  }
  unlink(argv[1]);
  if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    return 1;
  }
  unsigned char body[1024];
  for (;;) {
    sockaddr_un sender{};
    socklen_t sender_len = sizeof sender;
    const ssize_t received =
        recvfrom(sock, body, sizeof body, 0, reinterpret_cast<sockaddr*>(&sender), &sender_len);
    if (received == -1) {
      if (errno == EINTR) continue;
      std::perror("recvfrom");
      return 1;
    }
    // As the daemon does: never wait for a receiver that does not read.
    sendto(sock, body, static_cast<std::size_t>(received), MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&sender), sender_len);
  }
}
