#!/usr/bin/env bash
# Builds the release preset and runs the soak: mixed load through the trial edge and the agent,
# with the tunnel dropped every minute; one table row per minute, then a verdict line (exit
# status 0 when it passes). Not a test: it takes 30 minutes unless told otherwise.
#
# Usage: scripts/soak.sh [--minutes N] [--row SECONDS] [--drop SECONDS]   (30, 60, 60)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release -G Ninja >/dev/null
cmake --build --preset release -j2 --target kw-agent kw-trial-edge kw-soak
exec nice -n 10 build/release/bench/kw-soak "$@"
