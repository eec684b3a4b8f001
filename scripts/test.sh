#!/usr/bin/env bash
# Installs what is missing, builds (debug preset, with tests: the quickest to compile) and runs
# every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset debug -G Ninja >/dev/null
cmake --build --preset debug
ctest --preset debug -j "$(nproc)" "$@"
