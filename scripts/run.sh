#!/usr/bin/env bash
# The main job: builds the project and runs the daemon with an emulated key
# (no hardware needed), then shows a short kvctl session against it in both
# request kinds.
#
#   scripts/run.sh           demo session in a private namespace, then exit
#   scripts/run.sh --serve   the daemon serves an emulated key on
#                            /var/run/korvelin/u.daemon until Ctrl-C
#
# The emulated key (serial 900000, model 3) keeps its memory in
# build/demo/key-900000.bin between runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bin=$top/build/bin
key_option="serial=900000,model=3,bcd=0x0300,mem=$top/build/demo/key-900000.bin"

wait_for_socket() {
  for _ in $(seq 100); do
    [ -S /var/run/korvelin/u.daemon ] && return 0
    sleep 0.05
  done
  echo "the daemon did not create its socket" >&2
  return 1
}

case ${1:-} in
  --inside)
    # Runs in keysim's private namespaces, behind client/e2e/inside.sh, which
    # gave the daemon a fresh envelope key file without touching the
    # machine's own /etc.
    echo "== starting ziravudoz"
    "$bin/ziravudoz"
    wait_for_socket
    echo "== plain requests"
    scripts/demo-session.sh --kvctl "$bin/kvctl"
    echo
    echo "== enciphered requests (a fresh envelope key in /etc/korvelin/envelope.key)"
    scripts/demo-session.sh --kvctl "$bin/kvctl" --enciphered
    exit 0
    ;;
  --serve | "") ;;
  *)
    echo "usage: scripts/run.sh [--serve]" >&2
    exit 2
    ;;
esac

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
mkdir -p build/demo

if [ "${1:-}" = --serve ]; then
  # The daemon runs on the host here, so that every client reaches its
  # socket. What it leaves there (the socket file, the runtime directory if
  # it made it, the instance semaphore set, which keeps the owner root) is
  # removed when this ends, so that a later start as another user, the
  # packaged service's say, finds the host as it was.
  instance_key=0x401ca
  semaphore_present() { awk -v k=$((instance_key)) 'NR > 1 && $1 == k {f = 1} END {exit !f}' /proc/sysvipc/sem; }
  if semaphore_present; then
    echo "a daemon runs already (or left its instance semaphore): $bin/kvctl status" >&2
    exit 1
  fi
  made_dir=
  [ -e /var/run/korvelin ] || made_dir=1
  clean_up() {
    rm -f /var/run/korvelin/u.daemon /var/run/korvelin/u.stream /var/run/korvelin/status \
      /var/run/korvelin/ziravudoz.lock
    [ -z "$made_dir" ] || rmdir /var/run/korvelin 2>/dev/null || true
    ! semaphore_present || ipcrm -S "$instance_key" || true
  }
  trap clean_up EXIT
  trap 'exit 130' INT TERM
  echo "ziravudoz serves an emulated key (serial 900000, model 3) on /var/run/korvelin/u.daemon" \
    "and /var/run/korvelin/u.stream."
  echo "Try: $bin/kvctl check --serial 900000 --model 3     (Ctrl-C stops)"
  # keysim waits for the detached daemon; on Ctrl-C it ends it and saves the key.
  "$bin/korvelin-keysim" --key "$key_option" -- "$bin/ziravudoz" || true
  exit 0
fi
exec "$bin/korvelin-keysim" --isolate --key "$key_option" -- \
  "$top/client/e2e/inside.sh" /etc/korvelin/envelope.key "$top/scripts/run.sh" --inside
