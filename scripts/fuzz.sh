#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of their own (build-fuzz/), and runs
# each of them in turn.
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
#
# SECONDS per harness (default 60); without HARNESS names every harness runs.
# Each starts from its seeds in fuzz/corpus/NAME/ and keeps what it finds in
# build-fuzz/corpus/NAME/, so the tree's seeds stay as they are. An input
# that breaks a property is saved as build-fuzz/artifacts/NAME-crash-...;
# the script then stops with a failure. Rerun one with
# build-fuzz/fuzz/fuzz_NAME FILE.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
shift || true

scripts/install-deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVELIN_WERROR=ON -DKORVELIN_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzzers

harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  for dir in fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/artifacts
for name in "${harnesses[@]}"; do
  mkdir -p "build-fuzz/corpus/$name"
  echo "== fuzz_$name for ${seconds}s"
  # A fixed input size limit keeps runs comparable; the largest layout (a
  # whole reply datagram with its request) fits well within it. What the code
  # under test prints itself (the probe's line for a key that cannot be
  # opened, thousands of times) goes to a file of its own.
  # The dispatch harness reads a few bytes of its own (the keys, the form)
  # before a datagram of 1,024 bytes: its limit lets it reach the datagram's
  # last byte, and its seeds include whole datagrams.
  max_len=4096
  [[ $name == dispatch ]] && max_len=$((8 + 1024))
  build-fuzz/fuzz/"fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$name-" "build-fuzz/corpus/$name" "fuzz/corpus/$name" \
    >"build-fuzz/fuzz_$name.stdout" 2>"build-fuzz/fuzz_$name.log" || {
    grep -E "violated|ERROR|SUMMARY|Test unit written" "build-fuzz/fuzz_$name.log" >&2 || true
    echo "fuzz_$name failed; its log is build-fuzz/fuzz_$name.log" >&2
    exit 1
  }
  grep -E "^stat::number_of_executed_units|^stat::new_units_added|^#[0-9]+ +DONE" \
    "build-fuzz/fuzz_$name.log" || true
done
echo "all fuzz harnesses ran without a finding"
