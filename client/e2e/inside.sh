#!/bin/sh
# Runs inside korvelin-keysim --isolate: gives the daemon an envelope key file
# without touching the machine's own configuration, then runs the command.
#   inside.sh KEY_FILE COMMAND [ARG...]
set -eu
key_file=$1
shift
# Only ever change mounts inside keysim's private namespace.
if [ "$(cat /proc/1/comm)" != keysim-init ]; then
  echo "inside.sh: not inside korvelin-keysim --isolate; refusing to mount" >&2
  exit 125
fi
key_dir=$(dirname "$key_file")
if [ -d "$key_dir" ]; then
  mount -t tmpfs -o mode=0755 tmpfs "$key_dir"
else
  # No such directory on this machine: lay a scratch layer over its parent
  # (in this namespace only; /run is private to it) and create it there.
  parent=$(dirname "$key_dir")
  mkdir -p /run/kv-e2e-layer/upper /run/kv-e2e-layer/work
  mount -t overlay overlay \
    -o "lowerdir=$parent,upperdir=/run/kv-e2e-layer/upper,workdir=/run/kv-e2e-layer/work" \
    "$parent"
  mkdir -m 0755 "$key_dir"
fi
(umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$key_file" && echo >>"$key_file")
exec "$@"
