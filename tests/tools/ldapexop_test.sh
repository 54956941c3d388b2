#!/usr/bin/env bash
# The ldapexop tool against a throwaway directory server: its output and exit
# status for who am I (anonymous and bound), a password change, an unknown
# operation, a server that is not there, and bad arguments.
set -euo pipefail
tool=$1
harness=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

server=$(mktemp -d)
trap '"$harness" stop "$server" --remove' EXIT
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
echo "ldapexop: all checks passed"
