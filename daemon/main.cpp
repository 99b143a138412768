// ziravudoz: the key service daemon. Starts once, detaches, guards against a
// second instance, then serves request datagrams on its socket until the
// socket file disappears or waiting on it fails.

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/request_log.h"
#include "daemon/runtime_dir.h"
#include "daemon/usb_uds.h"
#include "daemon/viviro_daemon.h"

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

  InitRequestLog();
  daemon_start();
  AllocateKeyTable();
  const std::string refused = PrepareRuntimeDirectory(kRuntimeDir);
  if (!refused.empty()) {
    std::printf("Unsafe runtime directory %s: %s\n", kRuntimeDir, refused.c_str());
    std::exit(-1);
  }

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
  if (SrvSock == -1) {
    std::printf("Cannot create the socket %s: %s\n", kSocketPath, std::strerror(errno));
    return -1;
  }
  return Serve();
}
