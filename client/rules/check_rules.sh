#!/bin/sh
# Fails when the checked-in generated rules are not what korvelin-rules-gen
# writes now from key/protocol/.  Usage: check_rules.sh GENERATOR SOURCE_DIR SCRATCH_DIR
set -eu
generator=$1 source=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch/go" "$scratch/python/korvelin"
"$generator" "$scratch"
status=0
for file in go/rules_generated.go python/korvelin/_rules_generated.py; do
  if ! cmp -s "$source/$file" "$scratch/$file"; then
    echo "$file differs from the generator's output; regenerate with:" >&2
    echo "  $generator $source" >&2
    diff -u "$source/$file" "$scratch/$file" >&2 || true
    status=1
  fi
done
exit $status
