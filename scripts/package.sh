#!/usr/bin/env bash
# Installs what is missing, builds the release programs and makes the Debian package
# build/package/kw-agent_VERSION_amd64.deb with CPack.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_BUILD_TESTS=OFF -DKW_BUILD_BENCH=OFF >/dev/null
cmake --build build/package
(cd build/package && cpack -G DEB)
ls build/package/kw-agent_*_amd64.deb
