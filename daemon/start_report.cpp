#include "daemon/start_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvelin {

namespace {

// Read end, write end; -1 once closed or when no pipe was made.
int report_pipe[2] = {-1, -1};

void CloseEnd(int end) {
  if (report_pipe[end] >= 0) close(report_pipe[end]);
  report_pipe[end] = -1;
}

}  // namespace

int OpenStartReport() {
  CloseEnd(0);
  CloseEnd(1);
  return pipe2(report_pipe, O_CLOEXEC);
}

int AwaitStartReport() {
  // Our own write end would keep end of file from ever coming.
  CloseEnd(1);
  if (report_pipe[0] < 0) return kStartFailed;
  uint8_t status = kStartFailed;
  ssize_t got;
  do {
    got = read(report_pipe[0], &status, 1);
  } while (got == -1 && errno == EINTR);
  CloseEnd(0);
  return got == 1 ? status : kStartFailed;
}

void SendStartReport(int status) {
  if (report_pipe[1] >= 0) {
    const auto byte = static_cast<uint8_t>(status);
    // The starter may have gone (SIGPIPE is ignored): then nobody waits.
    ssize_t written;
    do {
      written = write(report_pipe[1], &byte, 1);
    } while (written == -1 && errno == EINTR);
  }
  CloseEnd(0);
  CloseEnd(1);
}

}  // namespace korvelin
