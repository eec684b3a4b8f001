#!/usr/bin/env bash
# The Debian package end to end: made by CPack from the build directory, its contents and
# metadata, lintian, the unit checked by systemd-analyze, installed by dpkg into a throwaway
# root, and the agent from that root joined to the trial edge from that root.
#
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1
src=$2
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^project(kw_agent VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
deb="$tmp/out/kw-agent_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$tmp/out"; fail "no $deb"; }

# Metadata: name, version, architecture, dependencies from the shared libraries, conffile.
info=$(dpkg-deb -I "$deb")
for want in "Package: kw-agent" "Version: $version" "Architecture: amd64" "Section: net"; do
  grep -qx " $want" <<<"$info" || fail "control lacks '$want': $info"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libnghttp2-14 zlib1g; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "/etc/kw-agent/kw-agent.env" ] ||
  fail "conffiles"

# Contents and modes.
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/kw-agent ./usr/bin/kw-trial-edge ./usr/lib/systemd/system/kw-agent.service \
  ./etc/kw-agent/kw-agent.env ./usr/share/man/man8/kw-agent.8.gz \
  ./usr/share/doc/kw-agent/copyright ./usr/share/doc/kw-agent/changelog.gz; do
  grep -q " $path\$" <<<"$contents" || fail "package lacks $path: $contents"
done
grep -q '^-rw------- root/root .* ./etc/kw-agent/kw-agent.env$' <<<"$contents" ||
  fail "kw-agent.env is not 0600 root: $(grep kw-agent.env <<<"$contents")"
for var in KW_ALLOW KW_UPSTREAM KW_ALLOW_TCP KW_EDGE KW_EDGE_IP KW_STATE KW_JOIN KW_REMOTE_HOSTS KW_CA_FILE; do
  grep -q "^#$var=" "$src/packaging/kw-agent.env" || fail "kw-agent.env does not list $var"
done

if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >"$tmp/lintian.log" 2>&1 || { cat "$tmp/lintian.log"; fail "lintian"; }
else
  echo "lintian missing: its check is skipped"
fi

# Installed by dpkg into a throwaway root (dependencies are the host's, so not checked there).
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless \
  --log=/dev/null -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
[ -x "$root/usr/bin/kw-agent" ] || fail "kw-agent not installed"
dpkg --root="$root" -s kw-agent | grep -q '^Status: install ok installed' || fail "dpkg status"

if command -v systemd-analyze >/dev/null; then
  unit=$root/usr/lib/systemd/system/kw-agent.service
  # verify resolves ExecStart= and the default dependencies inside the root: give the
  # throwaway root the system's targets and slices.
  cp -L /lib/systemd/system/*.target /lib/systemd/system/*.slice "$root/usr/lib/systemd/system/" 2>/dev/null || true
  systemd-analyze verify --man=no --root="$root" /usr/lib/systemd/system/kw-agent.service \
    >"$tmp/verify.log" 2>&1 || { cat "$tmp/verify.log"; fail "systemd-analyze verify"; }
  ! grep -qi 'unknown\|ignoring' "$tmp/verify.log" || { cat "$tmp/verify.log"; fail "verify warnings"; }
  score=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for kw-agent.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "no security score"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score above 2.0"
  echo "systemd-analyze security: $score"
else
  echo "systemd-analyze missing: the unit's checks are skipped"
fi

# The installed programs: the trial edge and the agent, on loopback, ports of the system's choosing.
"$root/usr/bin/kw-trial-edge" serve --state "$tmp/edge" --name edge.test --listen 127.0.0.1:0 \
  --public 127.0.0.1:0 --token pkg-token >"$tmp/edge.log" 2>&1 &
pids+=($!)
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*ready agents=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/edge.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$tmp/edge.log"; fail "trial edge not ready"; }
env -i KW_EDGE=edge.test KW_EDGE_IP="127.0.0.1:$port" KW_STATE="$tmp/state" KW_JOIN=pkg-token \
  KW_CA_FILE="$tmp/edge/ca.pem" KW_ALLOW=a.example.com=127.0.0.1:9 \
  "$root/usr/bin/kw-agent" >"$tmp/agent.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q 'connected to edge.test' "$tmp/agent.log" && break
  sleep 0.1
done
grep -q 'connected to edge.test' "$tmp/agent.log" || { cat "$tmp/agent.log" "$tmp/edge.log"; fail "agent not connected"; }
echo "package $(basename "$deb") checked"
