/*
 * Runs the client side of the control protocol over one connection: each command line is sent and
 * its reply line read before the next line goes out, so replies pair with commands in order.
 * Connection closes the socket on every return path of SendControlLines. WriteAll and ReadLine
 * retry on EINTR and report a closed or failing peer as false, and bytes read beyond one reply
 * stay in `pending` for the next one.
 */
#include "sim/keysim/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvelin::keysim {
namespace {

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL makes a server that has gone show up as a false return rather than a SIGPIPE.
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one line (without its end) into `line`; `pending` keeps what came
// after it.
bool ReadLine(int fd, std::string* pending, std::string* line) {
  for (;;) {
    const std::size_t end = pending->find('\n');
    if (end != std::string::npos) {
      *line = pending->substr(0, end);
      pending->erase(0, end + 1);
      return true;
    }
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending->append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int SendControlLines(const std::string& path, const std::vector<std::string>& lines, std::FILE* out,
                     std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Unlike the server, an empty path is refused here too.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "control socket path empty or too long: '" + path + "'";
    return -1;
  }
  // The NUL is not copied, but the zero-initialised address still ends the path with one, since
  // the length was checked against sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size());
  Connection connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.fd() < 0 ||
      connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot connect to " + path + ": " + std::strerror(errno);
    return -1;
  }
  int status = kControlOk;
  std::string pending;
  for (const std::string& line : lines) {
    std::string reply;
    if (!WriteAll(connection.fd(), line + "\n") || !ReadLine(connection.fd(), &pending, &reply)) {
      *error = "connection to " + path + " ended before the reply to '" + line + "'";
      return -1;
    }
    std::fprintf(out, "%s\n", reply.c_str());
    // Only "ok" or "ok ..." keep success; any other reply sets kControlError, but the remaining
    // lines are still sent.
    if (reply != "ok" && reply.rfind("ok ", 0) != 0) status = kControlError;
  }
  std::fflush(out);
  return status;
}

}  // namespace korvelin::keysim
