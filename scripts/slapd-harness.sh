#!/usr/bin/env bash
# A throwaway directory server for the tests and the demo: slapd with a fresh
# configuration and database under a directory of the caller's, listening
# only on 127.0.0.1 at a free port. It never touches the system-wide
# configuration or port 389, and works as root and as any other user.
#
#   slapd-harness.sh start DIR          prepare DIR, start slapd, wait until it
#                                       accepts connections, write DIR/port and
#                                       DIR/pid, print the port
#   slapd-harness.sh stop DIR [--remove]
#                                       terminate the server started in DIR and
#                                       wait for it; --remove also deletes DIR
#   slapd-harness.sh prepare DIR        only write the configuration and the
#                                       seeded database under DIR
#   slapd-harness.sh run DIR PORT       become slapd in the foreground on a
#                                       prepared DIR (for callers that own the
#                                       process themselves, like the tests)
#
# The database holds dc=example,dc=com, ou=people and the users alice and bob
# (tests/support/slapd_server.cpp knows the same names and passwords); their
# passwords are also left in DIR/credentials/*.pw, readable by the owner only.
set -euo pipefail

SLAPD=${SLAPD:-/usr/sbin/slapd}
SLAPADD=${SLAPADD:-/usr/sbin/slapadd}
SLAPPASSWD=${SLAPPASSWD:-/usr/sbin/slappasswd}
SCHEMA_DIR=/etc/ldap/schema
MODULE_DIR=/usr/lib/ldap

SUFFIX="dc=example,dc=com"
ROOT_DN="cn=admin,$SUFFIX"
PEOPLE_DN="ou=people,$SUFFIX"
# Test passwords, for this throwaway database only. They are never echoed.
ROOT_PW="admin-secret"
ALICE_PW="alice-secret"
BOB_PW="bob-secret"

die() {
    echo "slapd-harness: $*" >&2
    exit 1
}

require_slapd() {
    local tool
    for tool in "$SLAPD" "$SLAPADD" "$SLAPPASSWD"; do
        [ -x "$tool" ] || die "$tool not found: slapd is not installed (apt-get install slapd, or scripts/deps.sh)"
    done
    [ -f "$MODULE_DIR/back_mdb.so" ] || die "$MODULE_DIR/back_mdb.so not found: slapd is not installed completely"
}

hash_password() {
    # The clear text reaches slappasswd through a file, never through its
    # command line, where any user could read it.
    local file
    file=$(mktemp)
    printf '%s' "$1" >"$file"
    "$SLAPPASSWD" -h '{SSHA}' -T "$file"
    rm -f "$file"
}

write_config() {
    local dir=$1
    cat >"$dir/slapd.conf" <<EOF
include $SCHEMA_DIR/core.schema
include $SCHEMA_DIR/cosine.schema
include $SCHEMA_DIR/inetorgperson.schema

modulepath $MODULE_DIR
moduleload back_mdb

database mdb
maxsize 16777216
suffix "$SUFFIX"
rootdn "$ROOT_DN"
rootpw $(hash_password "$ROOT_PW")
directory $dir/db

access to attrs=userPassword
    by self write
    by anonymous auth
    by * none
access to *
    by * read
EOF
}

write_seed() {
    local dir=$1
    cat >"$dir/seed.ldif" <<EOF
dn: $SUFFIX
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: $PEOPLE_DN
objectClass: organizationalUnit
ou: people

dn: uid=alice,$PEOPLE_DN
objectClass: inetOrgPerson
uid: alice
cn: Alice Example
sn: Example
mail: alice@example.com
userPassword: $(hash_password "$ALICE_PW")

dn: uid=bob,$PEOPLE_DN
objectClass: inetOrgPerson
uid: bob
cn: Bob Example
sn: Example
mail: bob@example.com
userPassword: $(hash_password "$BOB_PW")
EOF
}

cmd_prepare() {
    local dir=$1
    require_slapd
    [ -d "$dir" ] || die "$dir is not a directory"
    [ -e "$dir/slapd.conf" ] && die "$dir already holds a configuration"
    mkdir -m 700 "$dir/db"
    write_config "$dir"
    write_seed "$dir"
    "$SLAPADD" -q -f "$dir/slapd.conf" -l "$dir/seed.ldif" >"$dir/slapadd.log" 2>&1 ||
        die "slapadd failed, see $dir/slapadd.log"
    write_credentials "$dir"
}

# The users' passwords, one file each (DIR/credentials/alice.pw, ...),
# readable only by the owner, for clients that take a password file.
write_credentials() {
    local dir=$1
    (
        umask 077
        mkdir -p "$dir/credentials"
        printf '%s' "$ALICE_PW" >"$dir/credentials/alice.pw"
        printf '%s' "$BOB_PW" >"$dir/credentials/bob.pw"
        printf '%s' "$ROOT_PW" >"$dir/credentials/admin.pw"
    )
}

cmd_run() {
    local dir=$1 port=$2
    # Any -d keeps slapd in the foreground, so that whoever started it owns
    # it; level "none" logs only what slapd always reports, such as a port
    # that cannot be had.
    exec "$SLAPD" -d none -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$port/" </dev/null >>"$dir/slapd.log" 2>&1
}

port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Waits until slapd accepts connections on port; fails when it exits first.
wait_ready() {
    local pid=$1 port=$2 i
    for ((i = 0; i < 1000; i++)); do
        kill -0 "$pid" 2>/dev/null || return 1
        port_in_use "$port" && return 0
        sleep 0.01
    done
    return 1
}

cmd_start() {
    local dir=$1 port pid attempt
    [ -e "$dir/pid" ] && die "$dir already has a running server (stop it first)"
    [ -e "$dir/slapd.conf" ] || cmd_prepare "$dir"
    for ((attempt = 0; attempt < 20; attempt++)); do
        port=$((20000 + RANDOM % 40000))
        port_in_use "$port" && continue
        # Without job control a background command ignores the terminal's
        # interrupts, so the server outlives this script until stopped.
        "$BASH" "${BASH_SOURCE[0]}" run "$dir" "$port" &
        pid=$!
        if wait_ready "$pid" "$port"; then
            echo "$port" >"$dir/port"
            echo "$pid" >"$dir/pid"
            echo "$port"
            return 0
        fi
        # Lost the port to someone else, or slapd refused to start.
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    die "slapd did not start, see $dir/slapd.log"
}

# True while pid runs. A server that has exited but that its new parent has
# not reaped yet (the harness that started it is gone) counts as stopped.
alive() {
    local state
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

cmd_stop() {
    local dir=$1 remove=${2:-} pid i
    if [ -f "$dir/pid" ]; then
        pid=$(cat "$dir/pid")
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = slapd ]; then
            kill -TERM "$pid" 2>/dev/null || true
            for ((i = 0; i < 500; i++)); do
                alive "$pid" || break
                sleep 0.01
            done
            alive "$pid" && kill -KILL "$pid" 2>/dev/null
        fi
        rm -f "$dir/pid" "$dir/port"
    fi
    if [ "$remove" = --remove ]; then
        rm -rf -- "$dir"
    fi
}

usage() {
    sed -n '/^#   slapd-harness/,/^#$/p' "${BASH_SOURCE[0]}" >&2
    exit 2
}

case "${1:-}" in
    start) [ $# -eq 2 ] || usage; cmd_start "$2" ;;
    stop) [[ $# -ge 2 && $# -le 3 ]] || usage; cmd_stop "$2" "${3:-}" ;;
    prepare) [ $# -eq 2 ] || usage; cmd_prepare "$2" ;;
    run) [ $# -eq 3 ] || usage; cmd_run "$2" "$3" ;;
    *) usage ;;
esac
