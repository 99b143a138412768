#include "sim/keysim/janitor.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace korvelin::keysim {
namespace {

[[noreturn]] void RunJanitor(int read_fd) {
  // Out of keysim's session and process group, so that killing those leaves
  // the janitor to do its work; nothing of the caller's kept open.
  setsid();
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  const int highest = static_cast<int>(sysconf(_SC_OPEN_MAX));
  for (int fd = 3; fd < highest; ++fd)
    if (fd != read_fd) close(fd);
  std::string path;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(read_fd, buffer, sizeof buffer);
    if (n > 0) {
      path.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // keysim has gone
  }
  // Only a testbed directory is ever removed.
  const std::string directory = path.substr(0, path.find('\n'));
  if (directory.find("/umockdev.") != std::string::npos) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  _exit(0);
}

}  // namespace

Janitor::Janitor() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t middle = fork();
  if (middle == 0) {
    // The janitor's parent ends at once, so that the janitor is not a child
    // of keysim (which waits for all of its children).
    if (fork() == 0) {
      close(ends[1]);
      RunJanitor(ends[0]);
    }
    _exit(0);
  }
  close(ends[0]);
  if (middle < 0) {
    close(ends[1]);
    return;
  }
  waitpid(middle, nullptr, 0);
  pipe_ = ends[1];
}

Janitor::~Janitor() {
  if (pipe_ >= 0) close(pipe_);
}

void Janitor::Watch(const std::string& directory) {
  if (pipe_ < 0) return;
  const std::string line = directory + "\n";
  ssize_t ignored = write(pipe_, line.data(), line.size());
  (void)ignored;
}

}  // namespace korvelin::keysim
