"""Starts the daemon of the build tree inside korvelin-keysim --isolate, runs
a command (the Java end-to-end tests) and stops the daemon again:
    with_daemon.py COMMAND [ARG...]
Run under client/e2e/run.sh (ctest: java_e2e); the daemon is the one the
Python binding's end-to-end tests start, from their fixtures."""

import os
import subprocess
import sys

# python/tests and testing/python are on PYTHONPATH (java/CMakeLists.txt).
from conftest import Daemon, _inside_keysim


def main() -> int:
    if not _inside_keysim() or "KORVELIN_E2E_CONTROL" not in os.environ:
        print("with_daemon.py: run under client/e2e/run.sh (korvelin-keysim --isolate)",
              file=sys.stderr)
        return 2
    daemon = Daemon()
    daemon.start()
    try:
        return subprocess.run(sys.argv[1:], check=False).returncode
    finally:
        daemon.stop()


if __name__ == "__main__":
    sys.exit(main())
