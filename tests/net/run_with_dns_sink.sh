#!/bin/sh
# Runs a test binary in private user, mount and network namespaces: loopback up, and an
# /etc/resolv.conf that names only 127.0.0.1, where the test itself holds the name server's port.
# The test binary sees KW_TEST_DNS_SINK=1 there. Where namespaces cannot be made, the binary runs
# as it is and skips the cases that need them.
if unshare -rmn true 2>/dev/null && command -v ip >/dev/null 2>&1; then
    exec unshare -rmn sh -c '
        set -e
        ip link set lo up
        conf=$(mktemp)
        printf "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n" > "$conf"
        mount --bind "$conf" /etc/resolv.conf
        rm -f "$conf"
        KW_TEST_DNS_SINK=1 exec "$@"' sh "$@"
fi
exec "$@"
