#!/bin/sh
# Fails when the checked-in conformance cases are not what the generator
# writes now.  Usage: check_cases.sh GENERATOR SOURCE_DIR SCRATCH_DIR
set -eu
generator=$1 source=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
"$generator" "$scratch"
status=0
for file in plain.json envelope.json; do
  if ! cmp -s "$source/$file" "$scratch/$file"; then
    echo "$file differs from the generator's output; regenerate with:" >&2
    echo "  $generator $source" >&2
    status=1
  fi
done
exit $status
