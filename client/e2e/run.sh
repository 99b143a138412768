#!/bin/sh
# Runs the end-to-end test program through the real daemon and emulated keys:
#   run.sh KEYSIM KEY_FILE TEST_PROGRAM [ARG...]
# korvelin-keysim provides two emulated keys (a newer one, serial 900000
# model 3, and an older one, serial 871000 model 2) on an emulated USB bus, a
# control socket and a trace of every transfer; the test program runs
# isolated (private mount, PID and IPC namespaces), so the daemon it starts
# there has its own /run and its own instance semaphore.
set -eu
keysim=$1
key_file=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kv-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
KORVELIN_E2E_CONTROL=$work/control
KORVELIN_E2E_TRACE=$work/trace
export KORVELIN_E2E_CONTROL KORVELIN_E2E_TRACE
"$keysim" --isolate \
  --key serial=900000,model=3 \
  --key serial=871000,model=2 \
  --control "$KORVELIN_E2E_CONTROL" --trace "$KORVELIN_E2E_TRACE" \
  -- /bin/sh "$here/inside.sh" "$key_file" "$@"
