#!/usr/bin/env bash
# Installs what is missing, then runs the tests under the sanitizers:
# - the `asan` preset (address and undefined behaviour): every test except those labelled `slow`;
# - the `tsan` preset (threads): only the tests labelled `threads` (multiplexer, HTTP server,
#   proxy, the whole road), and only their binaries and the programs they start are built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset asan -G Ninja >/dev/null
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan -j "$(nproc)" -LE slow
cmake --preset tsan -G Ninja >/dev/null
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan -j "$(nproc)" -LE slow
