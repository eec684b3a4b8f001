#!/usr/bin/env bash
# Installs what is missing, builds a release binary and runs the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release -G Ninja >/dev/null
cmake --build --preset release --target kw-agent
exec ./build/release/src/app/kw-agent
