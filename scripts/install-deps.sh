#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need, skipping those
# already present. Runs apt as root directly, or through sudo otherwise.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libnghttp2-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates curl nginx-light redis-server wrk openssh-server openssh-client gnuplot-nox
  dpkg-dev file lintian systemd chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
