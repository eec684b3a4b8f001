#!/usr/bin/env bash
# Installs what is missing, builds (release, with tests) and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release -G Ninja >/dev/null
cmake --build --preset release
ctest --preset release -j "$(nproc)" "$@"
