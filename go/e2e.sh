#!/bin/sh
# Builds the end-to-end test program (tag e2e) outside keysim, then runs it
# through client/e2e/run.sh:
#   e2e.sh GO OUT_DIR RUN_SH KEYSIM KEY_FILE
set -eu
go=$1 out=$2 run=$3 keysim=$4 key_file=$5
mkdir -p "$out"
"$go" test -c -tags e2e -o "$out/korvelin-e2e.test" .
exec sh "$run" "$keysim" "$key_file" "$out/korvelin-e2e.test" -test.v -test.count=1
