#!/usr/bin/env bash
# Lists the mutable objects at file scope (and function-local statics) that
# the daemon's and key/'s libraries define, as their symbol tables show them
# in a build tree:
# what the daemon's state is still kept in outside the objects that own it.
# Compiler bookkeeping (guard variables, vtables, type information, iostream
# init) and constant tables are left out.
#   scripts/file-state.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
libraries=(ziravudoz_parts korvelin_request korvelin_codec korvelin_operations korvelin_usb
  korvelin_link korvelin_protocol korvelin_access_policy)
for name in "${libraries[@]}"; do
  library="$build/lib/lib$name.a"
  if [ ! -f "$library" ]; then
    echo "no $library: build the tree first (cmake --build $build)" >&2
    exit 1
  fi
  # Objects (O) in the writable sections; .data.rel.ro holds constants that
  # need relocating (tables of functions) and is left out.
  objdump -t -C "$library" |
    awk -F '\t' -v lib="$name" '{
      split($1, head, / +/); section = head[length(head)]
      if ($1 !~ / O / || section ~ /^\.data\.rel\.ro/) next
      if (section !~ /^\.(bss|data|tbss|tdata)/) next
      name = $2; sub(/^[0-9a-f]+ +/, "", name); sub(/^\.hidden +/, "", name)
      print lib ": " name }' |
    grep -Ev ': (guard variable|vtable|typeinfo|std::__ioinit|DW\.ref)' || true
done | sort -u
