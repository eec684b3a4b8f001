#!/usr/bin/env bash
# Installs what is missing, builds the debug preset and runs only the tests labelled `slow`:
# those that wait out the agent's long time limits. Succeeds when there are none.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset debug -G Ninja >/dev/null
cmake --build --preset debug -j "$(nproc)"
ctest --preset debug -j "$(nproc)" -L slow --no-tests=ignore "$@"
