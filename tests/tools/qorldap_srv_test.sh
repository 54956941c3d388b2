#!/usr/bin/env bash
# The qorldap tool finding its servers through DNS SRV records: -H
# ldap:///dc=example,dc=com (commas and all) reaches a throwaway slapd
# through the records of _ldap._tcp.example.com, the first of which names a
# port where nothing listens; with --servers failover the pool takes the
# records' servers in their order, fails over from the dead one to the live
# one, and --stats counts it.
#
# The records come from dnsmasq on 127.0.0.1:53 in a network and mount
# namespace of the test's own, whose /etc/resolv.conf (a bind mount of a
# file of the test's) names it: neither the machine's resolver
# configuration nor its DNS is ever read. Where no such namespace can be
# had (not root) or dnsmasq is missing the test is skipped (exit 77), unless
# the third argument is "require", when it fails.
set -euo pipefail
tool=$1
harness=$2
require=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
    [ "$require" = require ] && fail "$* (this build requires every test peer)"
    echo "SKIP: $*"
    exit 77
}

if [ "${QORLDAP_SRV_LAB:-}" != 1 ]; then
    dnsmasq=""
    for p in /usr/sbin/dnsmasq /usr/bin/dnsmasq; do [ -x "$p" ] && dnsmasq=$p && break; done
    [ -n "$dnsmasq" ] || skip "dnsmasq is not installed (Debian's dnsmasq-base)"
    why=$(unshare --net --mount true 2>&1) || skip "no network namespace of the test's own (needs root): $why"
    exec unshare --net --mount env QORLDAP_SRV_LAB=1 QORLDAP_DNSMASQ="$dnsmasq" "$0" "$@"
fi

# ---- In the namespace: loopback up, resolv.conf of our own ---------------------------
work=$(mktemp -d)
dns_pid=""
cleanup() {
    "$harness" stop "$work/server" --remove >/dev/null 2>&1 || true
    [ -n "$dns_pid" ] && kill "$dns_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mount --make-rprivate /
printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
python3 -c '
import fcntl, socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", 0x1 | 0x8 | 0x40))  # SIOCSIFFLAGS: up, loopback, running
'
export LDAPNOINIT=1 HOME=$work

mkdir "$work/server"
port=$("$harness" start "$work/server")
dead=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
alice=uid=alice,ou=people,dc=example,dc=com
"$QORLDAP_DNSMASQ" --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll --bind-interfaces \
    --listen-address=127.0.0.1 --port=53 --pid-file= --user=root --local=/com/ --local=/test/ --local-ttl=60 \
    "--srv-host=_ldap._tcp.example.com,127.0.0.1,$dead,0,0" \
    "--srv-host=_ldap._tcp.example.com,127.0.0.1,$port,5,0" >/dev/null 2>&1 </dev/null &
dns_pid=$!
answered=0
for _ in $(seq 100); do
    python3 -c '
import socket, sys
q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05_ldap\x04_tcp\x07example\x03com\x00\x00\x21\x00\x01"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.2); s.sendto(q, ("127.0.0.1", 53))
sys.exit(0 if s.recv(512)[:2] == b"\x12\x34" else 1)' 2>/dev/null && answered=1 && break
    sleep 0.1
done
[ "$answered" = 1 ] || fail "dnsmasq does not answer on 127.0.0.1:53"

# run ARGS...: the tool for 30 seconds at most; $work/out, $work/err, $status.
run() {
    set +e
    timeout 30 "$tool" "$@" >"$work/out" 2>"$work/err"
    status=$?
    set -e
}

# One handle: ldap_initialize takes the URL as it is, the commas of its DN
# included, and tries the records' servers in order.
run -H ldap:///dc=example,dc=com -D "$alice" -y "$work/server/credentials/alice.pw" whoami
[ "$status" = 0 ] || fail "-H ldap:///dc=example,dc=com: exit $status: $(cat "$work/err")"
grep -qxF "response value: dn:$alice" "$work/out" || fail "-H ldap:///dc=...: $(cat "$work/out")"
run -H ldap:///dc=example,dc=com search -LLL -s base -b dc=example,dc=com 1.1
[ "$status" = 0 ] && [ "$(cat "$work/out")" = "dn: dc=example,dc=com" ] ||
    fail "search through SRV: exit $status: $(cat "$work/out" "$work/err")"

# The pool: the records' servers in their order, the dead one first.
run --servers failover --stats="$work/stats.json" -H ldap:///dc=example,dc=com -D "$alice" \
    -y "$work/server/credentials/alice.pw" whoami
[ "$status" = 0 ] || fail "--servers failover over SRV: exit $status: $(cat "$work/err")"
grep -qxF "response value: dn:$alice" "$work/out" || fail "--servers over SRV: $(cat "$work/out")"
python3 - "$work/stats.json" "$dead" "$port" <<'EOF' || fail "--stats over SRV: $(cat "$work/stats.json")"
import json, sys
stats = json.load(open(sys.argv[1]))
uris = [s["uri"] for s in stats["servers"]]
assert uris == ["ldap://127.0.0.1:%s" % sys.argv[2], "ldap://127.0.0.1:%s" % sys.argv[3]], uris
assert stats["servers"][0]["connect_failures"] == 1, stats
assert stats["servers"][1]["operations"] == 1, stats
assert stats["failovers"] == 1, stats
EOF
# A domain that DNS does not know is named.
run --servers failover -H ldap:///dc=nowhere,dc=test whoami
[ "$status" != 0 ] && grep -qF "DNS names no LDAP server for nowhere.test" "$work/err" ||
    fail "--servers with an unknown domain: exit $status: $(cat "$work/err")"
echo "qorldap SRV: -H ldap:///dc=example,dc=com with one handle and with a failover pool"
