#!/usr/bin/env bash
# The ldapexop tool against a throwaway directory server: its output and exit
# status for who am I (anonymous and bound), a password change, an unknown
# operation, a server that is not there, and bad arguments; then over TLS
# (ldaps:// and StartTLS) against servers that require it, with key
# databases, a stash file and a server certificate for another host.
set -euo pipefail
tool=$1
harness=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

server=$(mktemp -d)
tls_server=$(mktemp -d)
bad_server=$(mktemp -d)
trap '"$harness" stop "$server" --remove; "$harness" stop "$tls_server" --remove; "$harness" stop "$bad_server" --remove' EXIT
port=$("$harness" start "$server")
uri=ldap://127.0.0.1:$port
alice=uid=alice,ou=people,dc=example,dc=com
creds=$server/credentials

# expect STATUS PATTERN ARGS...: runs the tool, checks its exit status and
# that its output holds PATTERN.
expect() {
    local want=$1 pattern=$2 out status
    shift 2
    set +e
    out=$("$tool" "$@" 2>&1)
    status=$?
    set -e
    [ "$status" = "$want" ] || fail "ldapexop $*: exit $status, expected $want; output: $out"
    grep -qF -- "$pattern" <<<"$out" || fail "ldapexop $*: output lacks '$pattern': $out"
}

expect 0 "whoami: 0 (Success)" -H "$uri" whoami
expect 0 "response value: dn:$alice" -H "$uri" -D "$alice" -y "$creds/alice.pw" whoami
expect 49 "bind: 49 (Invalid credentials)" -H "$uri" -D "$alice" -y "$creds/bob.pw" whoami
( umask 077; printf 'changed' >"$server/new.pw" )
expect 0 "passwd: 0 (Success)" -H "$uri" -D "$alice" -y "$creds/alice.pw" passwd -A "$creds/alice.pw" -S "$server/new.pw"
expect 0 "response value: dn:$alice" -h 127.0.0.1 -p "$port" -D "$alice" -y "$server/new.pw" whoami
expect 49 "Invalid credentials" -H "$uri" -D "$alice" -y "$creds/alice.pw" whoami
expect 2 "diagnostic message:" -H "$uri" 1.2.3.4 value
# A generated password comes back in the response value.
expect 0 "generated password: " -H "$uri" -D "$alice" -y "$server/new.pw" passwd
expect 255 "could not be sent" -h 127.0.0.1 -p 1 whoami
expect 89 "usage:" whoami extra
expect 89 "usage:" -H "http://x" whoami
expect 89 "usage:" -w secret whoami
expect 89 "usage:" notanoid
# Passwords never reach the output.
out=$("$tool" -H "$uri" -D "$alice" -y "$creds/alice.pw" whoami 2>&1 || true)
if grep -q "alice-secret" <<<"$out"; then fail "password in the output"; fi

# TLS. The servers share one test PKI (made by the harness) and require TLS.
pki=$tls_server/pki
tls_port=$("$harness" start "$tls_server" --tls --require-tls)
ldaps=ldaps://127.0.0.1:$(cat "$tls_server/ldaps-port")
"$harness" start "$bad_server" --pki "$pki" --server-cert wrong-host >/dev/null
bad_ldaps=ldaps://127.0.0.1:$(cat "$bad_server/ldaps-port")
tls_creds=$tls_server/credentials

expect 13 "whoami: 13 (Confidentiality is required)" -H "ldap://127.0.0.1:$tls_port" whoami
expect 0 "TLS cipher suite: " -H "$ldaps" -K "$pki/trust.kdb" -P "$pki/kdb.pw" whoami
expect 0 "response value: dn:$alice" -H "$ldaps" -K "$pki/trust.kdb" -T "$pki/trust.sth" \
    -D "$alice" -y "$tls_creds/alice.pw" whoami
expect 0 "response value: dn:$alice" -H "ldap://127.0.0.1:$tls_port" -Z -K "$pki/client.kdb" -P "$pki/kdb.pw" \
    -L qorldap-client -D "$alice" -y "$tls_creds/alice.pw" whoami
expect 116 "SSL toolkit: 415 (VELK_ERROR_BAD_PEER: RC=415)" -H "$bad_ldaps" -K "$pki/trust.kdb" -P "$pki/kdb.pw" whoami
expect 113 "SSL toolkit: 408 (VELK_ERROR_BAD_KEYFILE_PASSWORD: RC=408)" -H "$ldaps" -K "$pki/trust.kdb" \
    -P "$creds/alice.pw" whoami
expect 89 "usage:" -H "$ldaps" -Z whoami
expect 89 "usage:" -K "$pki/trust.kdb" whoami
expect 89 "usage:" -H "$ldaps" -P "$pki/kdb.pw" -T "$pki/trust.sth" whoami
expect 89 "stash file must be" -H "$ldaps" -K "$pki/trust.kdb" -T "$pki/client.sth" whoami
out=$("$tool" -H "$ldaps" -K "$pki/trust.kdb" -P "$pki/kdb.pw" whoami 2>&1 || true)
if grep -q "kdb-secret" <<<"$out"; then fail "key database password in the output"; fi
echo "ldapexop: all checks passed"
