#!/bin/sh
# The layering check passes on the tree and fails on each include planted
# against it, in a copy of the checked folders.
#   check-layers-test.sh [SOURCE_DIR]
set -eu
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
sh "$root/scripts/check-layers.sh" "$root" >/dev/null

failures=0
plant() {
  file=$1
  line=$2
  rm -rf "${copy:?}"/*
  (cd "$root" && cp -r key daemon client sim bench fuzz "$copy"/)
  printf '%s\n' "$line" >>"$copy/$file"
  if sh "$root/scripts/check-layers.sh" "$copy" >/dev/null 2>&1; then
    echo "not refused: $line in $file" >&2
    failures=$((failures + 1))
  fi
}
plant client/transport.cpp '#include "daemon/usb_uds.h"'
plant client/kvctl.cpp '#include <daemon/scheduler.h>'
plant daemon/scheduler.cpp '#include "client/korvelin.h"'
plant key/request/dispatch.cpp '#include "daemon/usb_uds.h"'
plant key/link/xor_chain.cpp '#include "key/usb/bus.h"'
plant daemon/main.cpp '#include "testing/memory_bus.h"'
plant client/transport.cpp '#include "key/request/request.h"'
plant sim/simulated_key.cpp '#include "testing/testing_link.h"'
[ "$failures" -eq 0 ] && echo "every planted include refused"
exit "$failures"
