#!/usr/bin/env bash
# Installs what is missing, builds (debug preset, with tests: the quickest to compile) and runs
# every test through CTest except those labelled `slow` (scripts/test-slow.sh runs them).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset debug -G Ninja >/dev/null
cmake --build --preset debug -j "$(nproc)"
ctest --preset debug -j "$(nproc)" -LE slow "$@"
