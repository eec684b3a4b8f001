#!/usr/bin/env bash
# Builds the agent, the trial edge and the whole-road benches in release mode and runs them.
# Every figure is measured on loopback; each bench ends by itself within about two minutes.
#
# Usage: bench/run-road-bench.sh [BUILD_DIR]   (default build/road-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/road-bench}
mkdir -p "$build"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_BUILD_TESTS=OFF \
  -DKW_BUILD_BENCH=ON >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  exit 1
fi
cmake --build "$build" -j2 --target kw-bench-road-http kw-bench-road-connect kw-bench-road-memory

echo
"$build/bench/kw-bench-road-http" "${KW_BENCH_SECONDS:-5}"
echo
"$build/bench/kw-bench-road-connect" "${KW_BENCH_MIB:-1024}"
echo
"$build/bench/kw-bench-road-memory" "${KW_BENCH_TUNNELS:-1000}"
