#!/usr/bin/env bash
# The qorldap tool, run as users run it:
#   - --help, and every kind of bad usage (unknown option, missing argument,
#     options that exclude each other, a missing or unreadable file, no
#     terminal to prompt on): each named on the standard error with the
#     usage exit status, nothing on the standard output, and nothing sent to
#     a server that records what reaches it;
#   - against a throwaway directory server: who am I (anonymous and bound,
#     over TCP and over its ldapi:// socket, where -Y EXTERNAL gets the name
#     ldapwhoami gets),
#     bad credentials, password changes from files and from prompts (on a
#     pseudo-terminal of its own, echo off and put back, Ctrl-C included),
#     an unknown operation, a server that is not there, one that never
#     answers, results on the standard output and errors on the standard
#     error, the exit codes of the README's table;
#   - over TLS (ldaps:// and StartTLS) against servers that require it: key
#     databases, a stash file, a client certificate, a certificate for
#     another host, a wrong key database password, a handshake that never
#     ends;
#   - over TLS without a key database, from the library's settings, next to
#     ldapwhoami under the same LDAPTLS_* variables: a CA file, a CA
#     directory, the trust store (a file of the test's own), an unknown
#     authority, another host, an expired and a revoked certificate, files
#     that are no PEM, a wrong key password, a key of another certificate;
#   - no password ever in the output or in the process list.
set -euo pipefail
tool=$1
harness=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
server=$work/server
tls_server=$work/tls-server
bad_server=$work/bad-server
expired_server=$work/expired-server
sasl_server=$work/sasl-server
mkdir "$server" "$tls_server" "$bad_server" "$expired_server" "$sasl_server"
silent_pid=""
cleanup() {
    "$harness" stop "$server" --remove || true
    "$harness" stop "$tls_server" --remove || true
    "$harness" stop "$bad_server" --remove || true
    "$harness" stop "$expired_server" --remove || true
    "$harness" stop "$sasl_server" --remove || true
    [ -n "$silent_pid" ] && kill "$silent_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A server that accepts connections, never answers, and logs what it got.
python3 "$here/silent_server.py" "$work/silent-port" "$work/silent.log" &
silent_pid=$!
for _ in $(seq 100); do [ -s "$work/silent-port" ] && break; sleep 0.1; done
[ -s "$work/silent-port" ] || fail "the silent server did not start"
silent=ldap://127.0.0.1:$(cat "$work/silent-port")
silent_tls=ldaps://127.0.0.1:$(cat "$work/silent-port")

port=$("$harness" start "$server" --ldapi)
uri=ldap://127.0.0.1:$port
ldapi=ldapi://$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' \
    "$(cat "$server/ldapi-path")")
alice=uid=alice,ou=people,dc=example,dc=com
bob=uid=bob,ou=people,dc=example,dc=com
creds=$server/credentials
pki=$tls_server/pki # made when the TLS server starts, below

# run ARGS...: runs the tool (under the command in the array launcher, when
# set) for 30 seconds at most; its standard output in $work/out, its standard
# error in $work/err (both also appended to $work/all), its exit status in
# $status (124 when it ran out of time).
launcher=()
run() {
    set +e
    "${launcher[@]}" timeout 30 "$tool" "$@" >"$work/out" 2>"$work/err"
    status=$?
    set -e
    cat "$work/out" "$work/err" >>"$work/all"
}

# expect STATUS STREAM PATTERN ARGS...: the exit status is STATUS and PATTERN
# is in STREAM: "out" (then the standard error is empty) or "err" (then the
# standard output does not hold it).
expect() {
    local want=$1 stream=$2 pattern=$3
    shift 3
    run "$@"
    local what="qorldap $*"
    [ "$status" = "$want" ] ||
        fail "$what: exit $status, expected $want; stdout: $(cat "$work/out"); stderr: $(cat "$work/err")"
    grep -qF -- "$pattern" "$work/$stream" || fail "$what: the standard ${stream}put lacks '$pattern': $(cat "$work/$stream")"
    if [ "$stream" = out ]; then
        [ ! -s "$work/err" ] || fail "$what: a success wrote to the standard error: $(cat "$work/err")"
    elif grep -qF -- "$pattern" "$work/out"; then
        fail "$what: the error went to the standard output"
    fi
}

# refused HINT PATTERN ARGS...: exit 89 with PATTERN on the standard error,
# followed by the hint to try --help when HINT is "hint", and nothing on the
# standard output.
refused() {
    local hint=$1 pattern=$2
    shift 2
    expect 89 err "qorldap: $pattern" "$@"
    [ ! -s "$work/out" ] || fail "qorldap $*: refused, yet wrote to the standard output: $(cat "$work/out")"
    if [ "$hint" = hint ]; then
        grep -qxF "Try 'qorldap --help' for more information." "$work/err" || fail "qorldap $*: no hint: $(cat "$work/err")"
    fi
}

# ---- --help and bad usage -------------------------------------------------------
run --help
[ "$status" = 0 ] || fail "--help: exit $status"
[ ! -s "$work/err" ] || fail "--help wrote to the standard error"
grep -q "^usage: qorldap \[options\] search" "$work/out" || fail "--help: no usage line"
for option in -H -h -p -Z -ZZ -x -D -w -W -y -Y -U -X -R -O -I -M -e -E -l -z -o -v -n -d -b -s -a -A -L \
    --json -f -c -r -t -S -T -K --keydb --keydb-password-file --stash --cert-label --ciphers --tls-key-password-file \
    --servers --stats --help LDAPTIMEOUT \
    LDAPNETWORK_TIMEOUT "Exit status:"; do
    grep -qE -- "(^|[ ,])$option( |,|$)" "$work/out" || fail "--help does not explain $option"
done

printf 'x%.0s' $(seq 1100) >"$work/long.pw"
: >"$work/empty.pw"
printf 'secret' >"$work/some.pw"
# One case a line: hint or file, the message, the arguments (split at spaces).
while IFS='|' read -r hint pattern args; do
    read -r -a argv <<<"$args"
    argv=("${argv[@]//%20/ }")
    refused "$hint" "$pattern" "${argv[@]}"
done <<EOF
hint|unknown option '-q'|-H $silent -q whoami
hint|unknown option '-q'|-H $silent -Zq whoami
hint|unknown option '--bogus'|-H $silent --bogus whoami
hint|option '-D' needs an argument|-H $silent -D
hint|option '--keydb' needs an argument|-H $silent_tls --keydb
hint|option '--help' takes no argument|--help=all
hint|option '-S' goes after passwd|-H $silent -S passwd
hint|passwd: unknown option '-q'|-H $silent passwd -q
hint|passwd: option '-t' needs an argument|-H $silent passwd -t
hint|passwd: unexpected argument 'b'|-H $silent passwd a b
hint|whoami: unexpected argument 'extra'|-H $silent whoami extra
hint|1.2.3.4: unexpected argument 'b'|-H $silent 1.2.3.4 a b
hint|unknown operation 'notanoid'|-H $silent notanoid
hint|-E pr: 'pr=0' is no page size|-H $silent search -E pr=0
hint|-E pr: '!pr=3/nope' is no page size|-H $silent search -E !pr=3/nope
hint|-E sss: ':rule' is no list of [-]attribute[:rule] keys|-H $silent search -E sss=:rule
hint|-E sss=cn is for search|-H $silent delete -E sss=cn x
hint|-e: unknown extension 'bogus'|-H $silent search -e bogus
hint|-e assert: '(broken' is no filter|-H $silent search -e assert=(broken
hint|search: -s: 'bogus' is no scope: base, one, sub or children|-H $silent search -s bogus
hint|search: -a: 'sometimes' is none of never, always, search, find|-H $silent search -a sometimes
hint|option '-b' goes after search|-H $silent -b dc=x search
hint|option '-c' goes after add, modify, delete, rename|-H $silent -c modify
hint|-o: unknown option 'foo': nettimeout or ldif-wrap|-H $silent -o foo=1 whoami
hint|-o ldif-wrap: 'wide' is no number of columns or 'no'|-H $silent search -o ldif-wrap=wide
hint|-l is for search|-H $silent -l 5 whoami
hint|-z: 'many' is no number of entries (none, max)|-H $silent search -z many
hint|-d: 'zz' is no number|-H $silent -d zz whoami
hint|-P: '2': only LDAP version 3 is spoken|-H $silent -P 2 whoami
hint|compare: give DN and attr:value (or attr::b64value)|-H $silent compare cn=x
hint|compare: 'novalue' is no attr:value or attr::b64value|-H $silent compare cn=x novalue
hint|compare: 'YR==' is no base64|-n -H $silent compare cn=x cn::YR==
hint|modify: unexpected argument 'extra'|-H $silent modify extra
hint|rename: give DN and newRDN, or neither (to read them)|-H $silent rename cn=x
hint|delete: DNs and -f both given: use one|-H $silent delete -f $work/some.pw cn=x
hint|exop: '1.x' is no OID|-H $silent exop 1.x
hint|exop: '%%%' is no base64|-H $silent exop 1.2.3::%%%
hint|-U is for a SASL bind: give -Y mechanism|-H $silent -U carol whoami
hint|-O: 'fast' is no security property|-H $silent -Y PLAIN -O fast whoami
hint|-H: 'ldap://a ldaps://b': a list is all ldap:// or all ldaps://|-H ldap://a%20ldaps://b whoami
file|-f: cannot read '$work/missing': No such file or directory|-H $silent modify -f $work/missing
hint|no operation given|-H $silent
hint|-H: 'http://x' is no ldap://host[:port] or ldaps://host[:port] URI|-H http://x whoami
hint|-H: 'ldapi://s.sock': an ldapi:// socket path is absolute and at most 107 bytes|-H ldapi://s.sock whoami
hint|-Z is for ldap:// URIs: StartTLS is not offered over ldapi://|-H ldapi:/// -Z whoami
hint|--servers: 'fair' is no policy: failover, round-robin, fewest or fastest|-H $silent --servers fair whoami
hint|whoami: option '--servers' needs an argument|-H $silent whoami --servers
hint|--stats counts the connection pool of --servers: give --servers POLICY|-H $silent --stats whoami
hint|--stats=FILE: the file name is empty|-H $silent --servers failover --stats= whoami
hint|--servers: StartTLS is required on every connection of the pool: give -ZZ, not -Z|-H $silent --servers failover -Z whoami
hint|--servers: StartTLS takes TLS from the library's settings; the key database options are for ldaps:// URIs|-H $silent --servers failover -ZZ -K $work/some.pw whoami
hint|--servers: --cert-label is not for a pool of connections|-H $silent_tls --servers failover --cert-label app whoami
hint|-H and -h/-p both name the server|-H $silent -h 127.0.0.1 whoami
hint|-p: '0' is no port number|-h 127.0.0.1 -p 0 whoami
hint|-w gives a bind password but no -D binddn says whose|-H $silent -w secret whoami
hint|-w and -y both give the bind password|-H $silent -D $alice -w secret -y $work/some.pw whoami
hint|-a and -A both give the old password|-H $silent passwd -a x -A
hint|-s and -T both give the new password|-H $silent passwd -s x -T $work/some.pw
hint|-Z is for ldap:// URIs|-H $silent_tls -Z whoami
hint|-K/--keydb is for TLS: give an ldaps:// URI or -Z|-H $silent -K $work/some.pw whoami
hint|--cert-label is for TLS|-H $silent --cert-label app whoami
hint|--keydb-password-file and --stash both give the key database password|-H $silent_tls -K $pki/trust.kdb --keydb-password-file $work/some.pw --stash $pki/trust.sth whoami
hint|--stash: the stash file must be the key database's name with the extension .sth|-H $silent_tls -K $pki/trust.kdb --stash $pki/client.sth whoami
hint|--ciphers: 'zz' is no run of two-hex-digit cipher specs|-H $silent_tls --ciphers zz whoami
hint|--tls-key-password-file is for TLS: give an ldaps:// URI or -Z|-H $silent --tls-key-password-file $work/some.pw whoami
hint|--tls-key-password-file is for the client key of TLS_KEY, not for a key database|-H $silent_tls -K $work/some.pw --tls-key-password-file $work/some.pw whoami
file|--tls-key-password-file: cannot read '$work/missing': No such file or directory|-H $silent_tls --tls-key-password-file $work/missing whoami
file|-y: cannot read '$work/missing': No such file or directory|-H $silent -D $alice -y $work/missing whoami
file|-y: cannot read '$work': Is a directory|-H $silent -D $alice -y $work whoami
file|-y: '$work/long.pw' is longer than 1023 bytes|-H $silent -D $alice -y $work/long.pw whoami
file|-y: '$work/empty.pw' is empty|-H $silent -D $alice -y $work/empty.pw whoami
file|-t: cannot read '$work/missing': No such file or directory|-H $silent passwd -t $work/missing
file|-T: cannot read '$work/missing': No such file or directory|-H $silent passwd -T $work/missing
file|-K/--keydb: cannot read '$work/missing': No such file or directory|-H $silent_tls -K $work/missing whoami
file|--keydb-password-file: cannot read '$work/missing': No such file or directory|-H $silent_tls --keydb-password-file $work/missing whoami
EOF
LDAPTIMEOUT=soon refused hint "LDAPTIMEOUT: 'soon' is no number of seconds" -H "$silent" whoami
# No terminal to prompt on: a session of its own has no controlling terminal.
(launcher=(setsid -w); refused file "-W: cannot prompt for the password: cannot open /dev/tty" \
    -H "$silent" -D "$alice" -W whoami)
[ ! -s "$work/silent.log" ] || fail "bad usage reached the server: $(cat "$work/silent.log")"

# ---- Against the directory server ----------------------------------------------
expect 0 out "whoami: Success (0)" -H "$uri" whoami
# Without -H, -h and -p the server is the client configuration's URI
# (ldap.conf(5), of a HOME of the test's own): -h still overrides it.
mkdir "$work/home"
printf 'URI %s\nBASE %s\n' "$uri" "$alice" >"$work/home/.ldaprc"
(
    unset LDAPNOINIT
    export HOME=$work/home
    expect 0 out "response value: dn:$alice" -D "$alice" -y "$creds/alice.pw" whoami
    LDAPURI=ldap://127.0.0.1:1 expect 81 err "qorldap: bind: Can't contact LDAP server (81)" whoami
    expect 81 err "qorldap: bind: Can't contact LDAP server (81)" -h 127.0.0.1 -p 1 whoami
    # The search base is the configuration's BASE without -b.
    expect 0 out "dn: $alice" search -LLL "(objectClass=*)" 1.1
    ! grep -qF "dn: $bob" "$work/out" || fail "search without -b went past the configuration's BASE"
    expect 0 out "dn: $bob" search -LLL -b ou=people,dc=example,dc=com "(uid=bob)" 1.1
)
expect 0 out "response value: dn:$alice" -H "$uri" -D "$alice" -y "$creds/alice.pw" whoami
expect 0 out "response value: dn:$alice" -x -h 127.0.0.1 -p "$port" -D "$alice" -w "$(cat "$creds/alice.pw")" whoami
expect 49 err "qorldap: bind: Invalid credentials (49)" -H "$uri" -D "$alice" -y "$creds/bob.pw" whoami
# Over the server's Unix-domain socket: anonymous, bound, and with -Y
# EXTERNAL the user and group the socket tells slapd, as ldapwhoami finds
# them; a socket that is not there is passed over in a list.
expect 0 out "whoami: Success (0)" -H "$ldapi" whoami
expect 0 out "response value: dn:$alice" -H "$ldapi" -D "$alice" -y "$creds/alice.pw" whoami
peer=$(LDAPNOINIT=1 timeout 30 ldapwhoami -Y EXTERNAL -Q -H "$ldapi") || fail "ldapwhoami over $ldapi: $peer"
[ "$peer" = "dn:gidNumber=$(id -g)+uidNumber=$(id -u),cn=peercred,cn=external,cn=auth" ] ||
    fail "ldapwhoami -Y EXTERNAL over $ldapi: $peer"
expect 0 out "response value: $peer" -H "$ldapi" -Y EXTERNAL whoami
expect 0 out "response value: $peer" -H "ldapi://%2Fnonexistent%2Fldapi,$ldapi" -Y EXTERNAL whoami
expect 81 err "qorldap: SASL/EXTERNAL bind: Can't contact LDAP server (81)" -H "ldapi://%2Fnonexistent%2Fldapi" \
    -Y EXTERNAL whoami
[ ! -s "$work/out" ] || fail "a failed bind wrote to the standard output"
(umask 077; printf 'alice-changed' >"$work/alice-new.pw")
expect 0 out "passwd: Success (0)" -H "$uri" -D "$alice" -y "$creds/alice.pw" passwd -t "$creds/alice.pw" -T "$work/alice-new.pw"
expect 0 out "response value: dn:$alice" -H "$uri" -D "$alice" -y "$work/alice-new.pw" whoami
expect 49 err "Invalid credentials (49)" -H "$uri" -D "$alice" -y "$creds/alice.pw" whoami
expect 2 err "qorldap: diagnostic message: " -H "$uri" 1.2.3.4 value
grep -qF "qorldap: 1.2.3.4: Protocol error (2)" "$work/err" || fail "unknown operation: $(cat "$work/err")"
# With no new password the server makes one up and the tool prints it.
expect 0 out "generated password: " -H "$uri" -D "$alice" -y "$work/alice-new.pw" passwd
generated=$(sed -n 's/^generated password: //p' "$work/out")
(umask 077; printf '%s' "$generated" >"$work/alice-generated.pw")
expect 0 out "response value: dn:$alice" -H "$uri" -D "$alice" -y "$work/alice-generated.pw" whoami

# -d turns on the library's traces, on the standard error (checked below
# for passwords with the rest of the output).
run -d -1 -H "$uri" -D "$alice" -y "$work/alice-generated.pw" whoami
[ "$status" = 0 ] && [ -s "$work/err" ] || fail "-d -1: exit $status, no traces on the standard error"
if grep -qF -- "$generated" "$work/err"; then fail "-d -1: the bind password is in the traces"; fi
run -d 0 -H "$uri" whoami
[ "$status" = 0 ] && [ ! -s "$work/err" ] || fail "-d 0: exit $status, $(cat "$work/err")"

# A list of servers is tried in order.
expect 0 out "response value: dn:$alice" -H "ldap://127.0.0.1:1,$uri" -D "$alice" -y "$work/alice-generated.pw" whoami

# --servers: the subcommand runs through a pool of the -H servers. Failover
# past a port where nothing listens (quarantined) to the server that
# answers; --stats=FILE counts the connection that failed and the failover.
pw=$work/alice-generated.pw
dead=ldap://127.0.0.1:1
expect 0 out "response value: dn:$alice" --servers failover --stats="$work/stats.json" -H "$dead,$uri" -D "$alice" \
    -y "$pw" whoami
python3 - "$work/stats.json" "$port" <<'PY' || fail "--servers failover --stats: $(cat "$work/stats.json")"
import json, sys
stats = json.load(open(sys.argv[1]))
dead, live = stats["servers"]
assert dead["uri"].startswith("ldap://127.0.0.1:1") and live["uri"].startswith("ldap://127.0.0.1:%s" % sys.argv[2]), stats
assert (dead["connect_failures"], dead["quarantines"], dead["operations"]) == (1, 1, 0), dead
assert (live["connect_failures"], live["operations"], live["results"]) == (0, 1, {"0": 1}), live
assert (stats["failovers"], stats["operations"], stats["connections_opened"]) == (1, 1, 1), stats
PY
# Without a file the counters go to the standard error, one JSON object
# there alone; the entries keep the standard output (as without --servers).
run -H "$uri" search -LLL -b "$alice" -s base cn
cp "$work/out" "$work/plain.out"
for policy in failover round-robin fewest fastest; do
    run --servers "$policy" --stats -H "$uri $dead" search -LLL -b "$alice" -s base cn
    [ "$status" = 0 ] || fail "--servers $policy search: exit $status: $(cat "$work/err")"
    cmp -s "$work/out" "$work/plain.out" || fail "--servers $policy search: $(cat "$work/out")"
    python3 -m json.tool "$work/err" >/dev/null || fail "--servers $policy --stats: no JSON: $(cat "$work/err")"
done
# The pool binds as the command line says: a wrong password, SASL EXTERNAL
# over ldapi:// past a socket that is not there, and no server at all.
expect 49 err "qorldap: bind: Invalid credentials (49)" --servers failover -H "$uri" -D "$alice" -y "$creds/bob.pw" whoami
expect 0 out "response value: $peer" --servers failover -H "ldapi://%2Fnonexistent%2Fldapi,$ldapi" -Y EXTERNAL whoami
expect 81 err "qorldap: no server of -H gave a connection (round-robin policy): Can't contact LDAP server (81)" \
    --servers round-robin -H "$dead" whoami
# The controls go with the operation: a critical unknown one is refused.
expect 12 err "qorldap: whoami: Critical extension not supported (12)" --servers failover -h 127.0.0.1 -p "$port" \
    -e '!1.2.3.4' whoami
expect 6 out "TRUE" --servers fewest -H "$uri" compare "$alice" uid:alice

# Nothing listens on port 1; the silent server never answers.
expect 81 err "qorldap: bind: Can't contact LDAP server (81)" -h 127.0.0.1 -p 1 whoami
[ ! -s "$work/out" ] || fail "a server that is not there: output on the standard output"
LDAPTIMEOUT=1 expect 85 err "qorldap: bind: Timed out (85)" -H "$silent" whoami
LDAPTIMEOUT=1 expect 85 err "qorldap: bind: Timed out (85)" -H "$silent" -D "$alice" -y "$creds/bob.pw" whoami

# A password given with -w leaves the process list at once: it is read
# there once the bind request has reached the silent server.
logged=$(wc -l <"$work/silent.log")
LDAPTIMEOUT=5 "$tool" -H "$silent" -D "$bob" -w "bob-argv-secret" whoami >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do [ "$(wc -l <"$work/silent.log")" -ge $((logged + 2)) ] && break; sleep 0.1; done
cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline")
kill "$pid"
wait "$pid" || true
grep -qF -- "-w" <<<"$cmdline" || fail "could not read the tool's command line: $cmdline"
if grep -qF "bob-argv-secret" <<<"$cmdline"; then fail "-w password in the process list: $cmdline"; fi

# Prompts, on a terminal of their own: the driver checks that echo is off at
# each prompt, back on at the end, and that nothing typed was shown.
# prompted STATUS PATTERN DRIVER-STEPS... -- ARGS...
prompted() {
    local want=$1 pattern=$2
    shift 2
    set +e
    python3 "$here/prompt_driver.py" "$@" >"$work/tty" 2>"$work/tty-err"
    local rc=$?
    set -e
    cat "$work/tty" >>"$work/all"
    [ "$rc" = 0 ] || fail "prompts ($*): $(cat "$work/tty-err"); the terminal showed: $(cat "$work/tty")"
    tail -n 1 "$work/tty" | grep -qxF "$want" || fail "prompts ($*): ended with $(tail -n 1 "$work/tty"), expected $want"
    grep -qF -- "$pattern" "$work/tty" || fail "prompts ($*): the terminal lacks '$pattern': $(cat "$work/tty")"
}
bob_pw=$(cat "$creds/bob.pw")
prompted "status 0" "response value: dn:$bob" --reply "Enter LDAP Password: " "$bob_pw" \
    -- "$tool" -H "$uri" -D "$bob" -W whoami
prompted "status 0" "passwd: Success (0)" --reply "Old password: " "$bob_pw" \
    --reply "New password: " "bob-typed-secret" --reply "Re-enter new password: " "bob-typed-secret" \
    --reply "Enter LDAP Password: " "$bob_pw" -- "$tool" -H "$uri" -D "$bob" -W passwd -A -S
(umask 077; printf 'bob-typed-secret' >"$work/bob-new.pw")
expect 0 out "response value: dn:$bob" -H "$uri" -D "$bob" -y "$work/bob-new.pw" whoami
logged=$(wc -l <"$work/silent.log")
prompted "status 89" "qorldap: -S: the passwords entered do not match" --reply "New password: " "one-secret" \
    --reply "Re-enter new password: " "another-secret" -- "$tool" -H "$silent" -D "$bob" -W passwd -S
prompted "status 89" "qorldap: -W: no password entered" --reply "Enter LDAP Password: " "" \
    -- "$tool" -H "$silent" -D "$bob" -W whoami
prompted "signal 2" "Enter LDAP Password: " --interrupt "Enter LDAP Password: " \
    -- "$tool" -H "$silent" -D "$bob" -W whoami
[ "$(wc -l <"$work/silent.log")" = "$logged" ] || fail "a prompt that gave no password let a request out"

# ---- TLS ------------------------------------------------------------------------
# The servers share one test PKI (made by the harness) and require TLS.
tls_port=$("$harness" start "$tls_server" --tls --require-tls)
pki=$tls_server/pki
ldaps=ldaps://127.0.0.1:$(cat "$tls_server/ldaps-port")
"$harness" start "$bad_server" --pki "$pki" --server-cert wrong-host >/dev/null
bad_ldaps=ldaps://127.0.0.1:$(cat "$bad_server/ldaps-port")
tls_creds=$tls_server/credentials

expect 13 err "qorldap: bind: Confidentiality is required (13)" -H "ldap://127.0.0.1:$tls_port" whoami
expect 0 out "TLS cipher suite: " -H "$ldaps" -K "$pki/trust.kdb" --keydb-password-file "$pki/kdb.pw" whoami
expect 0 out "response value: dn:$alice" -H "$ldaps" --keydb "$pki/trust.kdb" --stash "$pki/trust.sth" \
    -D "$alice" -y "$tls_creds/alice.pw" whoami
# --ciphers C02FC030: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 and
# TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, TLS 1.2 suites, which the system's
# OpenSSL policy may remove (MinProtocol = TLSv1.3, a CipherString): OpenSSL's
# own client under the same configuration tries them (TLS 1.2 alone) against
# this server first, and the case is skipped, with the reason, when OpenSSL
# refuses to offer them.
tls12_suites=ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384
set +e
probe=$(timeout 20 openssl s_client -connect "127.0.0.1:$(cat "$tls_server/ldaps-port")" -CAfile "$pki/ca.pem" \
    -cipher "$tls12_suites" -no_tls1_3 -brief </dev/null 2>&1)
set -e
# OpenSSL's words when its client refuses, before it sends anything.
if grep -qE "no (ciphers|protocols) available" <<<"$probe"; then
    conf=${OPENSSL_CONF:-$(openssl version -d | sed 's/^OPENSSLDIR: "\(.*\)"$/\1/')/openssl.cnf}
    lines=$(grep -E '^[[:space:]]*(MinProtocol|MaxProtocol|CipherString)[[:space:]]*=' "$conf" 2>/dev/null |
        sed 's/^[[:space:]]*//' | paste -sd ';' -) || true
    echo "SKIPPED: qorldap --ciphers C02FC030: the OpenSSL policy in $conf lets no client offer $tls12_suites" \
        "(${lines:-no protocol or cipher line there: OpenSSL is built without them})"
else
    expect 0 out "response value: dn:$alice" -H "ldap://127.0.0.1:$tls_port" -Z -K "$pki/client.kdb" \
        --keydb-password-file "$pki/kdb.pw" --cert-label qorldap-client --ciphers C02FC030 \
        -D "$alice" -y "$tls_creds/alice.pw" whoami
fi
expect 116 err "qorldap: TLS: the server's certificate names another host; SSL toolkit code 415 (VELK_ERROR_BAD_PEER: RC=415)" \
    -H "$bad_ldaps" -K "$pki/trust.kdb" --keydb-password-file "$pki/kdb.pw" whoami
grep -qF "qorldap: bind: Failed to connect to ssl server. (116)" "$work/err" || fail "bad peer: $(cat "$work/err")"
expect 113 err "qorldap: TLS: the key database password is wrong; SSL toolkit code 408 (VELK_ERROR_BAD_KEYFILE_PASSWORD: RC=408)" \
    -H "$ldaps" -K "$pki/trust.kdb" --keydb-password-file "$creds/bob.pw" whoami
expect 115 err "the key database holds no client certificate with that label; SSL toolkit code 407" \
    -H "$ldaps" -K "$pki/client.kdb" --keydb-password-file "$pki/kdb.pw" --cert-label nobody whoami
cp "$pki/trust.kdb" "$work/open.kdb"
cp "$pki/trust.sth" "$work/open.sth"
chmod 644 "$work/open.sth"
expect 113 err "qorldap: TLS: the stash file must belong to you and be readable by nobody else; SSL toolkit code 416" \
    -H "$ldaps" -K "$work/open.kdb" whoami
LDAPNETWORK_TIMEOUT=1 expect 116 err \
    "qorldap: TLS: the server did not finish the TLS handshake in time; SSL toolkit code 430 (VELK_ERROR_TIMED_OUT: RC=430)" \
    -H "$silent_tls" -K "$pki/trust.kdb" whoami

# ---- TLS from the library's settings -------------------------------------------
# No key database option: the tool takes TLS from the library's settings, as
# ldapwhoami does, and both run under the same LDAPTLS_* variables, in a
# folder of the test's own (their HOME and working directory, for ldaprc),
# with an empty ldap.conf and an empty trust store, so that nothing of the
# machine's is read. Both libraries read the system's ldap.conf whatever
# the variables say (only LDAPNOINIT, which turns the variables off too,
# stops that): where there is one, they run in a mount namespace of their
# own in which it is the empty file; where no such namespace can be had,
# the section is skipped.
"$harness" start "$expired_server" --pki "$pki" --server-cert expired >/dev/null
expired_ldaps=ldaps://127.0.0.1:$(cat "$expired_server/ldaps-port")
pem=$work/pem
mkdir -p "$pem/cadir" "$pem/nocerts"
: >"$pem/ldap.conf"
: >"$pem/nocerts/none.pem"
cp "$pki/ca.pem" "$pem/cadir/"
openssl rehash "$pem/cadir" 2>/dev/null || c_rehash "$pem/cadir" >/dev/null
printf 'no certificate here\n' >"$pem/not.pem"
# A CRL of the test CA that revokes the server's certificate (on a copy of
# the CA's database), an encrypted copy of the client key, a wrong password.
cp -r "$pki/ca.db" "$pem/ca.db"
(
    export QORLDAP_CA_DB=$pem/ca.db QORLDAP_SAN=IP:127.0.0.1
    openssl ca -config "$pki/openssl.cnf" -cert "$pki/ca.pem" -keyfile "$pki/ca.key" \
        -revoke "$pki/server-good.pem" 2>/dev/null &&
        openssl ca -config "$pki/openssl.cnf" -cert "$pki/ca.pem" -keyfile "$pki/ca.key" -gencrl -crldays 30 \
            -out "$pem/revoked.crl" 2>/dev/null
) || fail "cannot make the CRL"
(
    umask 077
    printf 'key-secret' >"$pem/key.pw"
    printf 'not-the-key-secret' >"$pem/wrong-key.pw"
    openssl pkey -in "$pki/client.key" -aes256 -passout "file:$pem/key.pw" -out "$pem/client-enc.key"
)
pem_env=(HOME="$pem" LDAPCONF="$pem/ldap.conf" SSL_CERT_FILE="$pem/nocerts/none.pem" SSL_CERT_DIR="$pem/nocerts")
private_conf=(env -u LDAPNOINIT -C "$pem")
system_conf=/etc/ldap/ldap.conf
if [ -e "$system_conf" ]; then
    private_conf=(unshare --mount --propagation private sh -c 'mount --bind "$0" "$1" && shift && exec "$@"'
        "$pem/ldap.conf" "$system_conf" "${private_conf[@]}")
fi
if ! "${private_conf[@]}" sh -c "[ ! -s $system_conf ]" 2>/dev/null; then
    echo "SKIPPED: qorldap without a key database: no mount namespace in which $system_conf is empty" \
        "(unshare --mount needs CAP_SYS_ADMIN)"
    private_conf=()
fi
alice_args=(-D "$alice" -y "$tls_creds/alice.pw")
# One case a line: its name; the variables (space-separated); the server
# (ldaps, starttls, wrong-host, expired); the tool's exit status and the
# words on its standard output (status 0) or standard error; what
# ldapwhoami does under the same variables: ok (the same identity), fail,
# or - (not asked: the case reads the trust store, which libldap takes from
# elsewhere, or has a setting that libldap lacks); and the tool's own
# options, if any.
# Whether the library reads the LDAPTLS_* variables: a CA file that is not
# there fails a connection that the trust store lets through.
launcher=("${private_conf[@]}" env "${pem_env[@]}" SSL_CERT_FILE="$pki/ca.pem" LDAPTLS_CACERT="$pem/missing.pem")
[ ${#private_conf[@]} -gt 0 ] && run -H "$ldaps" whoami
variables_read=$([ "$status" = 0 ] && echo 0 || echo 1)
unread=()
while [ ${#private_conf[@]} -gt 0 ] && IFS='|' read -r name vars target want words peer options; do
    if [ "$variables_read" = 0 ] && [[ "$vars" == *LDAPTLS_* ]]; then
        unread+=("$name")
        continue
    fi
    read -r -a assignments <<<"$vars"
    case $target in
        ldaps) args=(-H "$ldaps") ;;
        starttls) args=(-H "ldap://127.0.0.1:$tls_port" -ZZ) ;;
        wrong-host) args=(-H "$bad_ldaps") ;;
        expired) args=(-H "$expired_ldaps") ;;
    esac
    launcher=("${private_conf[@]}" env "${pem_env[@]}" "${assignments[@]}")
    read -r -a own <<<"$options"
    run "${args[@]}" "${own[@]}" "${alice_args[@]}" whoami
    [ "$status" = "$want" ] || fail "$name: exit $status, expected $want; $(cat "$work/out" "$work/err")"
    if [ "$want" = 0 ]; then
        grep -qF -- "$words" "$work/out" || fail "$name: the output lacks '$words': $(cat "$work/out")"
        [ ! -s "$work/err" ] || fail "$name: a success wrote to the standard error: $(cat "$work/err")"
    else
        grep -qF -- "$words" "$work/err" || fail "$name: the standard error lacks '$words': $(cat "$work/err")"
        [ ! -s "$work/out" ] || fail "$name: a failure wrote to the standard output: $(cat "$work/out")"
    fi
    [ "$peer" = - ] && continue
    set +e
    peer_out=$("${launcher[@]}" timeout 30 ldapwhoami -x "${args[@]}" "${alice_args[@]}" 2>&1)
    peer_status=$?
    set -e
    if [ "$peer" = ok ]; then
        [ "$peer_status" = 0 ] || fail "$name: ldapwhoami failed ($peer_status): $peer_out"
        grep -qxF "response value: $peer_out" "$work/out" ||
            fail "$name: ldapwhoami says $peer_out, qorldap $(cat "$work/out")"
    elif [ "$peer_status" = 0 ]; then
        fail "$name: ldapwhoami succeeds where qorldap fails: $peer_out"
    fi
done <<CASES
CA file|LDAPTLS_CACERT=$pki/ca.pem|ldaps|0|response value: dn:$alice|ok
CA file, StartTLS|LDAPTLS_CACERT=$pki/ca.pem|starttls|0|response value: dn:$alice|ok
CA directory|LDAPTLS_CACERTDIR=$pem/cadir|ldaps|0|response value: dn:$alice|ok
trust store|SSL_CERT_FILE=$pki/ca.pem|ldaps|0|response value: dn:$alice|-
trust store, StartTLS|SSL_CERT_FILE=$pki/ca.pem|starttls|0|response value: dn:$alice|-
unknown authority|LDAPTLS_CACERT=$pki/other-ca.pem|ldaps|116|qorldap: TLS: the server's certificate is not signed by a trusted authority (TLS_CACERT, TLS_CACERTDIR or the system's trust store); SSL toolkit code 8|fail
unknown authority, StartTLS|LDAPTLS_CACERT=$pki/other-ca.pem|starttls|116|qorldap: TLS: the server's certificate is not signed by a trusted authority|fail
empty trust store|SSL_CERT_DIR=$pem/nocerts|ldaps|116|SSL toolkit code 8 (VELK_ERROR_CERT_VALIDATION|-
another host|LDAPTLS_CACERT=$pki/ca.pem|wrong-host|116|qorldap: TLS: the server's certificate names another host; SSL toolkit code 415|fail
another host, not checked|LDAPTLS_CACERT=$pki/ca.pem LDAPTLS_REQCERT=never|wrong-host|0|response value: dn:$alice|ok
expired|LDAPTLS_CACERT=$pki/ca.pem|expired|116|qorldap: TLS: the server's certificate has expired or is not valid yet; SSL toolkit code 401|fail
revoked|LDAPTLS_CACERT=$pki/ca.pem LDAPTLS_CRLFILE=$pem/revoked.crl LDAPTLS_CRLCHECK=peer|ldaps|116|qorldap: TLS: the server's certificate has been revoked; SSL toolkit code 440|fail
CA file that is no PEM|LDAPTLS_CACERT=$pem/not.pem|ldaps|113|qorldap: TLS: a CA, certificate, key or CRL file is missing or not PEM|fail
CA file missing|LDAPTLS_CACERT=$pem/missing.pem|ldaps|113|qorldap: TLS: a CA, certificate, key or CRL file is missing or not PEM (TLS_CACERT, TLS_CERT, TLS_KEY, TLS_CRLFILE); SSL toolkit code 442|fail
client key, wrong password|LDAPTLS_CACERT=$pki/ca.pem LDAPTLS_CERT=$pki/client.pem LDAPTLS_KEY=$pem/client-enc.key|ldaps|113|qorldap: TLS: the password does not open the client key (TLS_KEY); SSL toolkit code 443|-|--tls-key-password-file $pem/wrong-key.pw
client key, its password|LDAPTLS_CACERT=$pki/ca.pem LDAPTLS_CERT=$pki/client.pem LDAPTLS_KEY=$pem/client-enc.key|ldaps|0|response value: dn:$alice|-|--tls-key-password-file $pem/key.pw
client key of another certificate|LDAPTLS_CACERT=$pki/ca.pem LDAPTLS_CERT=$pki/client.pem LDAPTLS_KEY=$pki/leaf.key|ldaps|113|qorldap: TLS: the client key (TLS_KEY) is not the key of the client certificate (TLS_CERT); SSL toolkit code 444|fail
CASES
# A server without StartTLS: -Z goes on in the clear, -ZZ stops, as with a
# key database.
if [ ${#private_conf[@]} -gt 0 ] && [ "$variables_read" = 1 ]; then
    launcher=("${private_conf[@]}" env "${pem_env[@]}" LDAPTLS_CACERT="$pki/ca.pem")
    run -H "$uri" -Z whoami
    [ "$status" = 0 ] && grep -qF "whoami: Success (0)" "$work/out" &&
        grep -qF "qorldap: StartTLS refused: going on without TLS" "$work/err" ||
        fail "-Z without a key database: $(cat "$work/out" "$work/err")"
    expect 2 err "qorldap: StartTLS: Protocol error (2)" -H "$uri" -ZZ whoami
fi
launcher=()
if [ ${#unread[@]} -gt 0 ]; then
    echo "SKIPPED: qorldap without a key database, $(printf '%s; ' "${unread[@]}")because" \
        "this library reads no LDAPTLS_* variables (LDAPTLS_CACERT=missing.pem did not stop a connection)"
fi

# ---- SASL ---------------------------------------------------------------------------
# slapd with the SASL users (carol's password in clear for PLAIN) and the
# test client certificate mapped to bob (EXTERNAL).
sasl_port=$("$harness" start "$sasl_server" --sasl --pki "$pki")
sasl_uri=ldap://127.0.0.1:$sasl_port
sasl_ldaps=ldaps://127.0.0.1:$(cat "$sasl_server/ldaps-port")
carol=uid=carol,ou=people,dc=example,dc=com
carol_pw=$(cat "$sasl_server/credentials/carol.pw")
tls_trust=(-K "$pki/trust.kdb" --keydb-password-file "$pki/kdb.pw")
expect 0 out "response value: dn:$carol" -H "$sasl_uri" -ZZ "${tls_trust[@]}" -Y plain -U carol \
    -y "$sasl_server/credentials/carol.pw" whoami
expect 49 err "qorldap: SASL/PLAIN bind: Invalid credentials (49)" -H "$sasl_uri" -ZZ "${tls_trust[@]}" -Y PLAIN \
    -U carol -y "$creds/bob.pw" whoami
# PLAIN in the clear is refused before the password leaves.
expect 13 err "qorldap: SASL/PLAIN bind: Confidentiality is required (13)" -H "$sasl_uri" -Y PLAIN -U carol \
    -y "$sasl_server/credentials/carol.pw" whoami
expect 0 out "response value: dn:$bob" -H "$sasl_ldaps" -K "$pki/client.kdb" --keydb-password-file "$pki/kdb.pw" \
    --cert-label qorldap-client -Y EXTERNAL whoami
prompted "status 0" "response value: dn:$carol" --reply "SASL Password: " "$carol_pw" \
    -- "$tool" -H "$sasl_uri" -ZZ "${tls_trust[@]}" -Y PLAIN -U carol whoami
prompted "status 0" "response value: dn:$carol" --reply "Enter LDAP Password: " "$carol_pw" \
    -- "$tool" -H "$sasl_uri" -ZZ "${tls_trust[@]}" -Y PLAIN -U carol -W whoami
# -Z goes on in the clear when the server refuses StartTLS; -ZZ stops.
run -H "$uri" -Z "${tls_trust[@]}" whoami
[ "$status" = 0 ] && grep -qF "whoami: Success (0)" "$work/out" &&
    grep -qF "qorldap: StartTLS refused: going on without TLS" "$work/err" || fail "-Z: $(cat "$work/out" "$work/err")"
expect 2 err "qorldap: StartTLS: Protocol error (2)" -H "$uri" -ZZ "${tls_trust[@]}" whoami

# ---- No password in any output -----------------------------------------------------
for secret in "$(cat "$creds/alice.pw")" "$bob_pw" "$carol_pw" alice-changed bob-typed-secret one-secret another-secret \
    "$(cat "$pki/kdb.pw")" key-secret not-the-key-secret; do
    if grep -qF -- "$secret" "$work/all"; then fail "a password reached the output"; fi
done
echo "qorldap: all checks passed"
