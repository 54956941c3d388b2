#!/usr/bin/env bash
# The library's main job: builds it (installing what is missing), starts a
# throwaway directory server on loopback, and runs the ldapexop tool against
# it: who am I before and after a bind, a password change, binds with the old
# and the new password. The server is stopped however the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qorldap_install_deps

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORLDAP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
tool=$build/tools/ldapexop

server=$(mktemp -d)
trap 'scripts/slapd-harness.sh stop "$server" --remove' EXIT
port=$(scripts/slapd-harness.sh start "$server")
uri=ldap://127.0.0.1:$port
alice=uid=alice,ou=people,dc=example,dc=com
creds=$server/credentials
( umask 077; printf '%s' "alice-new-secret" >"$creds/alice-new.pw" )

step() { printf '\n$ ldapexop %s\n' "$*"; "$tool" "$@"; }

echo "directory server on $uri (base dc=example,dc=com)"
step -H "$uri" whoami
step -H "$uri" -D "$alice" -y "$creds/alice.pw" whoami
step -H "$uri" -D "$alice" -y "$creds/alice.pw" passwd -A "$creds/alice.pw" -S "$creds/alice-new.pw"
if step -H "$uri" -D "$alice" -y "$creds/alice.pw" whoami; then
    echo "the old password still works: that is wrong" >&2
    exit 1
else
    echo "(exit status $?: the old password is refused)"
fi
step -H "$uri" -D "$alice" -y "$creds/alice-new.pw" whoami
step -H "$uri" 1.2.3.4 "an unknown operation" || echo "(exit status $?)"

printf '\n$ errors_demo\n'
"$build/examples/errors_demo"
