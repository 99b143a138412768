#!/usr/bin/env bash
# A short kvctl session against a running daemon with an (emulated) key:
# check, write, read back, compute.
#
#   scripts/demo-session.sh [--serial N] [--model M] [--kvctl PATH] [KVCTL OPTION...]
#
# Defaults: serial 900000, model 3, kvctl from build/bin/ next to this script's
# checkout or else from PATH. Further options (for example --enciphered or
# --socket PATH) are passed to every kvctl call. Exits with kvctl's status at
# the first step that fails.
set -euo pipefail

serial=900000
model=3
kvctl=
while [ $# -gt 0 ]; do
  case $1 in
    --serial) serial=$2; shift 2 ;;
    --model) model=$2; shift 2 ;;
    --kvctl) kvctl=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ -z "$kvctl" ]; then
  built=$(cd "$(dirname "$0")/.." && pwd)/build/bin/kvctl
  if [ -x "$built" ]; then kvctl=$built; else kvctl=kvctl; fi
fi

extra=("$@")
# Runs one step: shows the whole command, as it can be copied, then its
# output.
step() {
  local command=("$kvctl" "$@" --serial "$serial" --model "$model" "${extra[@]}")
  printf '\n$'
  printf ' %q' "${command[@]}"
  printf '\n'
  "${command[@]}"
}

data=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
echo "Demo session with the key of serial number $serial, model $model"
step check
step write --addr 16 --data "$data"
step read --addr 16 --bytes 8
got=$("$kvctl" read --addr 16 --bytes 8 --serial "$serial" --model "$model" "${extra[@]}")
if [ "$got" != "$data" ]; then
  echo "read back $got, but wrote $data" >&2
  exit 1
fi
echo "(read back what was written)"
step compute --data 00112233445566778899
step compute --data 00112233445566778899 --json
