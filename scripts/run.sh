#!/usr/bin/env bash
# The library's main job: builds it (installing what is missing), starts a
# throwaway directory server on loopback, and runs the qorldap tool against
# it: who am I before and after a bind, a password change, binds with the old
# and the new password, then who am I over ldaps:// and over StartTLS, checked
# against the test certificate authority that the server's certificate was
# made with at its start; then a search, changes from an LDIF file (an added
# entry, a modification), a rename, a paged search of what they made, a
# compare and a delete. The server is stopped however the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qorldap_install_deps

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORLDAP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
tool=$build/tools/qorldap

server=$(mktemp -d)
trap 'scripts/slapd-harness.sh stop "$server" --remove' EXIT
port=$(scripts/slapd-harness.sh start "$server" --tls)
uri=ldap://127.0.0.1:$port
ldaps=ldaps://127.0.0.1:$(cat "$server/ldaps-port")
pki=$server/pki
alice=uid=alice,ou=people,dc=example,dc=com
creds=$server/credentials
( umask 077; printf '%s' "alice-new-secret" >"$creds/alice-new.pw" )

step() { printf '\n$ qorldap %s\n' "$*"; "$tool" "$@"; }

echo "directory server on $uri and $ldaps (base dc=example,dc=com)"
step -H "$uri" whoami
step -H "$uri" -D "$alice" -y "$creds/alice.pw" whoami
step -H "$uri" -D "$alice" -y "$creds/alice.pw" passwd -t "$creds/alice.pw" -T "$creds/alice-new.pw"
if step -H "$uri" -D "$alice" -y "$creds/alice.pw" whoami; then
    echo "the old password still works: that is wrong" >&2
    exit 1
else
    echo "(exit status $?: the old password is refused)"
fi
step -H "$uri" -D "$alice" -y "$creds/alice-new.pw" whoami
step -H "$uri" 1.2.3.4 "an unknown operation" || echo "(exit status $?)"
# TLS: the key database (PKCS#12) trusts the test CA; its password is in a file.
step -H "$ldaps" -K "$pki/trust.kdb" --keydb-password-file "$pki/kdb.pw" -D "$alice" -y "$creds/alice-new.pw" whoami
step -H "$uri" -ZZ -K "$pki/trust.kdb" --keydb-password-file "$pki/kdb.pw" -D "$alice" -y "$creds/alice-new.pw" whoami

# Directory operations: a search, changes from LDIF, a rename, a paged search.
admin=(-D cn=admin,dc=example,dc=com -y "$creds/admin.pw")
step -H "$uri" search -LLL -b ou=people,dc=example,dc=com "(objectClass=inetOrgPerson)" cn mail
cat >"$server/changes.ldif" <<EOF
dn: uid=carla,ou=people,dc=example,dc=com
changetype: add
objectClass: inetOrgPerson
uid: carla
cn: Carla Example
sn: Example
givenName:: $(printf 'Carla Zoë' | base64)
mail: carla@example.com

dn: uid=bob,ou=people,dc=example,dc=com
changetype: modify
replace: mail
mail: robert@example.com
-
add: description
description: changed from an LDIF file
-
EOF
printf '\n$ cat changes.ldif\n'
cat "$server/changes.ldif"
step -H "$uri" "${admin[@]}" modify -f "$server/changes.ldif"
step -H "$uri" "${admin[@]}" rename -r uid=carla,ou=people,dc=example,dc=com uid=carla.e
step -H "$uri" search -LLL -E pr=2/noprompt -b ou=people,dc=example,dc=com "(uid=*)" uid mail givenName description
step -H "$uri" search --json -b ou=people,dc=example,dc=com "(uid=carla.e)" uid givenName
if step -H "$uri" compare uid=bob,ou=people,dc=example,dc=com mail:robert@example.com; then :; else
    echo "(exit status $?: 6 means true)"
fi
step -H "$uri" "${admin[@]}" delete uid=carla.e,ou=people,dc=example,dc=com

printf '\n$ errors_demo\n'
"$build/examples/errors_demo"
