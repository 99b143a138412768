#!/usr/bin/env bash
# The end-to-end benchmark: the daemon serving a key emulated by
# korvelin-keysim, in private namespaces, against the floor of a plain
# datagram echo, then with more keys attached; then again at bus speed,
# where every transfer takes BUS_LATENCY_US (1000). Builds what it needs,
# prints the tables and writes the same figures as JSON, FILE and
# FILE-bus.json (bench/README.md explains them). Needs root (--isolate).
#
#   scripts/bench.sh [--quick] [--keyless] [--build-dir DIR] [--json FILE] [--no-build]
#
# --quick takes a handful of samples of everything: enough to show that the
# benchmark runs, too few to judge. --keyless measures only the requests that
# need no key (a few seconds, for work on the request path). --no-build uses
# DIR as it is (default build-bench, RelWithDebInfo).
set -euo pipefail

usage() {
  echo "usage: $0 [--quick] [--keyless] [--build-dir DIR] [--json FILE] [--no-build]" >&2
  exit 2
}

# Inside the namespaces: the echo server and the daemon, then the client,
# which plugs the key itself once the keyless figures are taken.
if [[ "${KORVELIN_BENCH_INNER:-}" == 1 ]]; then
  bin=$KORVELIN_BENCH_BIN
  work=$KORVELIN_BENCH_WORK
  "$bin/korvelin-bench-echo" "$work/echo" >"$work/echo.log" 2>&1 &
  servers=(--server-pid $!)
  # The daemon detaches; its starting command ends once the daemon serves.
  # The client pins both servers while it takes the keyless figures.
  "$bin/ziravudoz" >"$work/daemon.log" 2>&1
  for pid in $(pgrep -x ziravudoz); do servers+=(--server-pid "$pid"); done
  exec "$bin/korvelin-bench-client" --echo "$work/echo" --control "$work/control" "${servers[@]}" \
    --trace "$work/trace" --json "$KORVELIN_BENCH_JSON" --commit "$KORVELIN_BENCH_COMMIT" \
    --bus-costs "$bin/korvelin-bench-bus" ${KORVELIN_BENCH_QUICK:+--quick} \
    ${KORVELIN_BENCH_KEYLESS:+--keyless} ${KORVELIN_BENCH_LATENCY:+--bus-latency "$KORVELIN_BENCH_LATENCY"}
fi

cd "$(dirname "$0")/.."
quick=
keyless=
build_dir="build-bench"
json="build/bench/results.json"
build=1
while (($#)); do
  case $1 in
    --quick) quick=1 ;;
    --keyless) keyless=1 ;;
    --build-dir) (($# > 1)) || usage; build_dir=$2; shift ;;
    --json) (($# > 1)) || usage; json=$2; shift ;;
    --no-build) build= ;;
    *) usage ;;
  esac
  shift
done
if [[ $(id -u) != 0 ]]; then
  echo "$0: needs root: the daemon runs in private namespaces (korvelin-keysim --isolate)" >&2
  exit 1
fi

if [[ -n $build ]]; then
  if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$build_dir" -j 2 --target ziravudoz korvelin-keysim korvelin-bench-echo \
    korvelin-bench-client korvelin-bench-bus
fi
bin=$(cd "$build_dir/bin" && pwd)
mkdir -p "$(dirname "$json")"
json=$(cd "$(dirname "$json")" && pwd)/$(basename "$json")

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [[ $commit != unknown ]] && ! git diff --quiet HEAD 2>/dev/null; then
  commit+="+changes"
fi

# Each run in a keysim of its own: first as fast as the emulated bus goes,
# then at bus speed.
bus_latency_us=1000
bus_json=${json%.json}-bus.json
work=
trap 'if [[ -n $work ]]; then rm -rf "$work"; fi' EXIT
run() {
  local latency=$1 figures=$2 status=0
  work=$(mktemp -d "${TMPDIR:-/tmp}/korvelin-bench-XXXXXX")
  chmod 755 "$work"
  KORVELIN_BENCH_INNER=1 KORVELIN_BENCH_BIN=$bin KORVELIN_BENCH_WORK=$work \
    KORVELIN_BENCH_JSON=$figures KORVELIN_BENCH_COMMIT=$commit KORVELIN_BENCH_QUICK=$quick \
    KORVELIN_BENCH_KEYLESS=$keyless KORVELIN_BENCH_LATENCY=$latency \
    "$bin/korvelin-keysim" --isolate --control "$work/control" --trace "$work/trace" \
    ${latency:+--transfer-latency "$latency"} -- "$(pwd)/scripts/bench.sh" || status=$?
  if ((status != 0)); then
    echo "$0: the benchmark failed ($status); daemon output:" >&2
    cat "$work/daemon.log" "$work/echo.log" >&2 2>/dev/null || true
  fi
  rm -rf "$work"
  work=
  return "$status"
}
run "" "$json"
if [[ -n $keyless ]]; then
  echo "figures written to $json"
  exit 0
fi
echo
run "$bus_latency_us" "$bus_json"
echo "figures written to $json and $bus_json"
