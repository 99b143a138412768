#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: a normal
# build, then AddressSanitizer with UndefinedBehaviorSanitizer, then
# ThreadSanitizer, then the daemon, the key and client libraries and their
# unit tests built (not run) with clang's thread-safety analysis, then the
# fuzz harnesses for 15 seconds each, then the Debian packages
# (scripts/package-test.sh). Warnings are errors everywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The code follows the repository's .clang-format.
git ls-files '*.c' '*.cpp' '*.h' '*.hpp' | xargs clang-format --dry-run --Werror

jobs=$(nproc)
run_tree() {
  local dir=$1 ctest_args=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DKORVELIN_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 $ctest_args
}

run_tree build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_tree build-asan "" -DCMAKE_BUILD_TYPE=Debug -DKORVELIN_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1 \
  run_tree build-tsan "-L unit" -DCMAKE_BUILD_TYPE=Debug -DKORVELIN_SANITIZE=thread
# The daemon, the key libraries, the client library and kvctl built with
# clang, together with their unit tests, so that its thread-safety analysis
# (-Wthread-safety, an error here) checks the annotated locking of the tests
# too; the fuzz tree below does not build the daemon. The trees above run
# those tests: this one only builds them. KORVELIN_BUILD_TESTS is named, as a
# tree configured before may hold it off in its cache.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-clang -G Ninja -DKORVELIN_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Debug -DKORVELIN_BUILD_TESTS=ON
cmake --build build-clang -j "$jobs" --target ziravudoz kvctl korvelin_shared korvelin_static \
  korvelin_unit_tests
# Every fuzz harness for a short while, in a clang tree of its own
# (scripts/fuzz.sh SECONDS runs them longer).
scripts/fuzz.sh 15
# The Debian packages, built, installed, run and purged again.
scripts/package-test.sh
echo "all tests passed"
