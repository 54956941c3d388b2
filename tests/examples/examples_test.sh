#!/usr/bin/env bash
# The example programs of examples/, run as their comments say, against a
# throwaway directory server; each output is checked whole where it is
# fixed, and no password ever shows in one.
#
#   examples_test.sh plain BINDIR HARNESS [PLUGIN]
#       paged_search (pages of 3 over 8 entries, bound and anonymous, a base
#       that is not there), ldif_changes (add, modify, modrdn, delete, a
#       refused record with and without -c, LDIF that does not read, the
#       changes read back), sasl_bind (EXTERNAL over ldapi://; SCRAM-SHA-256
#       through the Cyrus SASL plugin PLUGIN when given: right and wrong
#       password, none), and bad usage of each
#   examples_test.sh tls BINDIR HARNESS
#       tls_cafile over ldaps:// and StartTLS with the test CA, bound and
#       anonymous, and refused with another CA
set -euo pipefail
mode=$1
bin=$2
harness=$3
plugin=${4:-}
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
server=$work/server
mkdir "$server"
cleanup() {
    "$harness" stop "$server" --remove || true
    rm -rf "$work"
}
trap cleanup EXIT

# No machine configuration: LDAPNOINIT (set by ctest, and here for runs by
# hand), an ldap.conf of plugins of the test's own, an empty trust store.
export LDAPNOINIT=1 QORLDAP_CONF=$work/conf SSL_CERT_FILE=$work/no-trust/none.pem SSL_CERT_DIR=$work/no-trust
mkdir "$work/conf" "$work/no-trust"
: >"$work/conf/ldap.conf"
unset BIND_DN BIND_PASSWORD BIND_PASSWORD_FILE

people=ou=people,dc=example,dc=com
admin=cn=admin,dc=example,dc=com

# run PROGRAM ARGS...: runs an example for 30 seconds at most, its standard
# input the file $input (/dev/null when unset); its standard output in $work/out, its standard error in $work/err, its exit status in
# $status. Everything it printed is also kept in $work/all.
run() {
    local program=$1
    shift
    set +e
    timeout 30 "$bin/$program" "$@" <"${input:-/dev/null}" >"$work/out" 2>"$work/err"
    status=$?
    set -e
    cat "$work/out" "$work/err" >>"$work/all"
}

# expect STATUS PROGRAM ARGS... <<< EXPECTED: the exit status is STATUS and
# the standard output is EXPECTED exactly; a success writes nothing to the
# standard error.
expect() {
    local want=$1
    shift
    local expected
    expected=$(cat)
    run "$@"
    [ "$status" = "$want" ] || fail "$*: exit $status, expected $want; stdout: $(cat "$work/out"); stderr: $(cat "$work/err")"
    [ "$(cat "$work/out")" = "$expected" ] ||
        fail "$*: the output differs: $(diff <(printf '%s\n' "$expected") "$work/out" || true)"
    if [ "$want" = 0 ] && [ -s "$work/err" ]; then fail "$*: a success wrote to the standard error: $(cat "$work/err")"; fi
    return 0
}

# expect_err STATUS PATTERN PROGRAM ARGS...: fails with STATUS and PATTERN on
# the standard error.
expect_err() {
    local want=$1 pattern=$2
    shift 2
    run "$@"
    [ "$status" = "$want" ] || fail "$*: exit $status, expected $want; stdout: $(cat "$work/out"); stderr: $(cat "$work/err")"
    grep -qF -- "$pattern" "$work/err" || fail "$*: the standard error lacks '$pattern': $(cat "$work/err")"
}

no_secret_shown() {
    local pw
    for pw in "$server"/credentials/*.pw; do
        ! grep -qF -- "$(cat "$pw")" "$work/all" || fail "the password of $(basename "$pw" .pw) was printed"
    done
}

plain() {
    # Five users more than alice, bob and carol: 8 inetOrgPerson entries.
    local i
    for i in 1 2 3 4 5; do
        printf 'dn: uid=user%d,%s\nobjectClass: inetOrgPerson\nuid: user%d\ncn: User %d\nsn: Example\n\n' \
            "$i" "$people" "$i" "$i"
    done >"$work/users.ldif"
    local port uri ldapi
    port=$("$harness" start "$server" --sasl --ldapi --extra-ldif "$work/users.ldif")
    uri=ldap://127.0.0.1:$port
    ldapi=ldapi://$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' \
        "$(cat "$server/ldapi-path")")
    local creds=$server/credentials

    # ---- Bad usage ----------------------------------------------------------------
    local args
    while IFS='|' read -r program args; do
        read -r -a argv <<<"$args"
        expect_err 2 "usage: $program" "$program" "${argv[@]}"
    done <<EOF
paged_search|$uri
paged_search|$uri a b c d
ldif_changes|$uri
ldif_changes|-c $uri
sasl_bind|$uri
tls_cafile|ldaps://127.0.0.1:1
EOF
    expect_err 2 "'0' is no page size" paged_search "$uri" "$people" "(uid=*)" 0
    expect_err 2 "'3x' is no page size" paged_search "$uri" "$people" "(uid=*)" 3x
    expect_err 2 "'ldapi://x' is no ldap:// or ldaps:// URI" tls_cafile ldapi://x "$work/ca.pem"
    expect_err 2 "$work/missing.ldif: No such file or directory" ldif_changes "$uri" "$work/missing.ldif"

    # ---- paged_search ---------------------------------------------------------------
    expect 0 paged_search "$uri" "$people" "(objectClass=inetOrgPerson)" 3 <<EOF
uid=alice,$people
uid=bob,$people
uid=carol,$people
-- end of page 1: 3 entries
uid=user1,$people
uid=user2,$people
uid=user3,$people
-- end of page 2: 3 entries
uid=user4,$people
uid=user5,$people
-- end of page 3: 2 entries
8 entries in 3 pages
EOF
    # Bound, with the password from a file and from the environment.
    BIND_DN=uid=alice,$people BIND_PASSWORD_FILE=$creds/alice.pw expect 0 paged_search "$uri" "$people" "(uid=bob)" <<EOF
uid=bob,$people
-- end of page 1: 1 entry
1 entry in 1 page
EOF
    BIND_DN=uid=alice,$people BIND_PASSWORD=$(cat "$creds/alice.pw") \
        expect 0 paged_search "$uri" "$people" "(uid=nobody)" <<EOF
-- end of page 1: 0 entries
0 entries in 1 page
EOF
    BIND_DN=uid=alice,$people BIND_PASSWORD_FILE=$creds/bob.pw \
        expect_err 1 "paged_search: bind: Invalid credentials (49)" paged_search "$uri" "$people"
    BIND_DN=uid=alice,$people expect_err 1 "neither BIND_PASSWORD_FILE nor BIND_PASSWORD" paged_search "$uri" "$people"
    expect_err 1 "paged_search: search: No such object (32)" paged_search "$uri" "ou=nowhere,dc=example,dc=com"
    grep -qxF "  matched DN: dc=example,dc=com" "$work/err" || fail "paged_search: no matched DN: $(cat "$work/err")"
    expect_err 1 "paged_search: search: Bad search filter (87)" paged_search "$uri" "$people" "(uid=bob"
    expect_err 1 "paged_search: search: Can't contact LDAP server (81)" paged_search ldap://127.0.0.1:1 "$people"

    # ---- ldif_changes ---------------------------------------------------------------
    cat >"$work/changes.ldif" <<EOF
# a new user, a change to her, a rename, a removal
dn: uid=dave,$people
changetype: add
objectClass: inetOrgPerson
uid: dave
cn: Dave Example
sn: Example

dn: uid=dave,$people
changetype: modify
replace: mail
mail: dave@example.com
-
add: description
description: added by ldif_changes
-

dn: uid=dave,$people
changetype: modrdn
newrdn: uid=david
deleteoldrdn: 1

dn: uid=user5,$people
changetype: delete
EOF
    export BIND_DN=$admin BIND_PASSWORD_FILE=$creds/admin.pw
    expect 0 ldif_changes "$uri" "$work/changes.ldif" <<EOF
line 2: add uid=dave,$people: Success (0)
line 9: modify uid=dave,$people: Success (0)
line 18: modrdn uid=dave,$people to uid=david, old RDN removed: Success (0)
line 23: delete uid=user5,$people: Success (0)
4 applied, 0 failed
EOF
    unset BIND_DN BIND_PASSWORD_FILE
    expect 0 paged_search "$uri" "$people" "(|(uid=dav*)(uid=user5)(mail=dave@example.com))" <<EOF
uid=david,$people
-- end of page 1: 1 entry
1 entry in 1 page
EOF
    # A refused record ends the run; with -c the next ones are tried.
    export BIND_DN=$admin BIND_PASSWORD_FILE=$creds/admin.pw
    cat >"$work/refused.ldif" <<EOF
dn: uid=user5,$people
changetype: delete

dn: uid=user4,$people
changetype: modify
replace: description
description: changed
-
EOF
    expect 1 ldif_changes "$uri" "$work/refused.ldif" <<EOF
line 1: delete uid=user5,$people: No such object (32)
  matched DN: $people
0 applied, 1 failed
EOF
    expect 1 ldif_changes -c "$uri" "$work/refused.ldif" <<EOF
line 1: delete uid=user5,$people: No such object (32)
  matched DN: $people
line 4: modify uid=user4,$people: Success (0)
1 applied, 1 failed
EOF
    # LDIF that does not read stops the run at its line, -c or not, and
    # what came before it is applied; so is an LDIF on the standard input.
    printf 'dn: uid=user4,%s\nchangetype: delete\n\ndn: uid=bob,%s\nchangetype: modify\nreplace: cn\ncn:: !!!\n-\n' \
        "$people" "$people" >"$work/bad.ldif"
    expect 1 ldif_changes -c "$uri" "$work/bad.ldif" <<EOF
line 1: delete uid=user4,$people: Success (0)
1 applied, 0 failed
EOF
    grep -qxF "ldif_changes: $work/bad.ldif: line 7: base64 value does not decode" "$work/err" ||
        fail "ldif_changes: the bad line is not named: $(cat "$work/err")"
    printf 'dn: uid=user3,%s\nchangetype: delete\n' "$people" >"$work/stdin.ldif"
    input=$work/stdin.ldif expect 0 ldif_changes "$uri" - <<EOF
line 1: delete uid=user3,$people: Success (0)
1 applied, 0 failed
EOF
    unset BIND_DN BIND_PASSWORD_FILE
    # Anonymous changes are refused by the server: its message is shown.
    expect 1 ldif_changes "$uri" "$work/refused.ldif" <<EOF
line 1: delete uid=user5,$people: Strong authentication required (8)
  message: modifications require authentication
0 applied, 1 failed
EOF

    # ---- sasl_bind ------------------------------------------------------------------
    # EXTERNAL over the socket: the user and group this test runs as.
    expect 0 sasl_bind "$ldapi" EXTERNAL <<EOF
bound with EXTERNAL
who am I: dn:gidNumber=$(id -g)+uidNumber=$(id -u),cn=peercred,cn=external,cn=auth
EOF
    expect_err 1 "sasl_bind: EXTERNAL: " sasl_bind "$uri" EXTERNAL
    if [ -n "$plugin" ]; then
        printf 'plugin sasl SCRAM-SHA-256 %s\n' "$plugin" >"$work/conf/ldap.conf"
        BIND_PASSWORD_FILE=$creds/carol.pw expect 0 sasl_bind "$uri" SCRAM-SHA-256 carol <<EOF
bound with SCRAM-SHA-256 as carol
who am I: dn:uid=carol,$people
EOF
        BIND_PASSWORD=$(cat "$creds/carol.pw") expect 0 sasl_bind "$uri" SCRAM-SHA-256 carol <<EOF
bound with SCRAM-SHA-256 as carol
who am I: dn:uid=carol,$people
EOF
        BIND_PASSWORD_FILE=$creds/alice.pw \
            expect_err 1 "sasl_bind: SCRAM-SHA-256: Invalid credentials (49)" sasl_bind "$uri" SCRAM-SHA-256 carol
        expect_err 1 "the mechanism asks for a password" sasl_bind "$uri" SCRAM-SHA-256 carol
        grep -qF "sasl_bind: SCRAM-SHA-256: User cancelled operation (88)" "$work/err" ||
            fail "sasl_bind without a password: $(cat "$work/err")"
        : >"$work/conf/ldap.conf"
    else
        echo "sasl_bind SCRAM-SHA-256: skipped, the Cyrus SASL plugin or its SCRAM module is not built here"
    fi
    expect_err 1 "sasl_bind: SCRAM-SHA-256: Unknown authentication method (86)" sasl_bind "$uri" SCRAM-SHA-256 carol

    # ---- pool_example -----------------------------------------------------------------
    expect_err 2 "usage: " pool_example
    expect_err 2 "pool: not an LDAP URL: nonsense" pool_example "$uri" nonsense
    BIND_DN=uid=alice,$people BIND_PASSWORD_FILE=$creds/alice.pw run pool_example "$uri" "$uri"
    [ "$status" = 0 ] || fail "pool_example: exit $status: $(cat "$work/err")"
    grep -qF '"operations":80,"failures":0,' "$work/out" || fail "pool_example's counters: $(cat "$work/out")"
    grep -qF '"operation":"bind","dn":"uid=alice,'"$people"'"' "$work/err" ||
        fail "pool_example's log: $(cat "$work/err")"
    BIND_DN=uid=alice,$people BIND_PASSWORD=wrong run pool_example "$uri"
    [ "$status" = 1 ] || fail "pool_example with a wrong password: exit $status"
    grep -qF "who am I: Invalid credentials" "$work/err" || fail "pool_example with a wrong password: $(cat "$work/err")"
    no_secret_shown
}

tls() {
    local port tls_port
    port=$("$harness" start "$server" --tls)
    tls_port=$(cat "$server/ldaps-port")
    local ca=$server/pki/ca.pem other=$server/pki/other-ca.pem creds=$server/credentials
    local bob=uid=bob,$people
    # The suite depends on the OpenSSL policy in force: checked by its form.
    local line='^(ldaps|StartTLS): TLSv1\.[23], [A-Z0-9_-]+$'
    run tls_cafile "ldaps://127.0.0.1:$tls_port" "$ca"
    [ "$status" = 0 ] || fail "tls_cafile over ldaps: exit $status: $(cat "$work/out" "$work/err")"
    sed -n 1p "$work/out" | grep -qE "$line" || fail "tls_cafile over ldaps: no protocol and suite: $(cat "$work/out")"
    [ "$(sed -n 1p "$work/out" | cut -d: -f1)" = ldaps ] || fail "tls_cafile over ldaps: $(cat "$work/out")"
    [ "$(sed -n '2,$p' "$work/out")" = "who am I: anonymous" ] || fail "tls_cafile over ldaps: $(cat "$work/out")"
    [ ! -s "$work/err" ] || fail "tls_cafile over ldaps wrote to the standard error: $(cat "$work/err")"

    BIND_DN=$bob BIND_PASSWORD_FILE=$creds/bob.pw run tls_cafile "ldap://127.0.0.1:$port" "$ca"
    [ "$status" = 0 ] || fail "tls_cafile with StartTLS: exit $status: $(cat "$work/out" "$work/err")"
    sed -n 1p "$work/out" | grep -qE "$line" || fail "tls_cafile with StartTLS: $(cat "$work/out")"
    [ "$(sed -n 1p "$work/out" | cut -d: -f1)" = StartTLS ] || fail "tls_cafile with StartTLS: $(cat "$work/out")"
    [ "$(sed -n '2,$p' "$work/out")" = "who am I: dn:$bob" ] || fail "tls_cafile with StartTLS: $(cat "$work/out")"
    [ ! -s "$work/err" ] || fail "tls_cafile with StartTLS wrote to the standard error: $(cat "$work/err")"

    # Another CA: refused before anything is sent, with the cause in words.
    local url
    for url in "ldaps://127.0.0.1:$tls_port" "ldap://127.0.0.1:$port"; do
        BIND_DN=$bob BIND_PASSWORD_FILE=$creds/bob.pw \
            expect_err 1 "Failed to connect to ssl server. (116)" tls_cafile "$url" "$other"
        grep -qF "not signed by a trusted CA (unknown CA)" "$work/err" || fail "tls_cafile $url: $(cat "$work/err")"
        [ ! -s "$work/out" ] || fail "tls_cafile $url with another CA printed: $(cat "$work/out")"
    done
    expect_err 1 "SSL initialization call failed (113)" tls_cafile "ldaps://127.0.0.1:$tls_port" "$work/missing.pem"
    BIND_DN=$bob BIND_PASSWORD_FILE=$creds/alice.pw \
        expect_err 1 "tls_cafile: bind: Invalid credentials (49)" tls_cafile "ldaps://127.0.0.1:$tls_port" "$ca"
    no_secret_shown
}

case "$mode" in
    plain) plain ;;
    tls) tls ;;
    *) fail "unknown mode $mode" ;;
esac
