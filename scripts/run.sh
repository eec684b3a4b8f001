#!/usr/bin/env bash
# Installs what is missing, builds a release binary and runs the agent in a local demo: a trial
# edge, a sample TLS lab and a sample TCP service on loopback (see scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release -G Ninja >/dev/null
cmake --build --preset release --target kw-agent kw-trial-edge
exec ./scripts/demo.sh build/release
