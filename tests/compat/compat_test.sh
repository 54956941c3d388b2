#!/usr/bin/env bash
# One case of compat.c, built against qorldap and against libldap, each run
# against a fresh throwaway slapd; their outputs must agree line by line
# but for the keys that expected_differences.txt lists for the case.
#   compat_test.sh CASE QORLDAP_BUILD LIBLDAP_BUILD HARNESS EXPECTED_DIFFERENCES [HARNESS_OPTION...]
# The options after the fifth argument go to the harness's start.
set -euo pipefail
case_name=$1
ours=$2
theirs=$3
harness=$4
expected=$5
shift 5
harness_options=("$@")
fail() { echo "FAIL: $*" >&2; exit 1; }
# libldap reads no ldap.conf or .ldaprc of the machine (qorldap reads only
# the file that QORLDAP_CONF names, where a case sets one).
export LDAPNOINIT=1
work=$(mktemp -d)
cleanup() {
    "$harness" stop "$work/server" --remove >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# run NAME PROGRAM: the case against a server of its own, output in $work/NAME.
run() {
    mkdir "$work/server"
    local port status=0
    port=$("$harness" start "$work/server" ${harness_options[@]+"${harness_options[@]}"})
    timeout 30 "$2" "$case_name" "$port" "$work/server/credentials/admin.pw" >"$work/$1" 2>"$work/$1.err" || status=$?
    "$harness" stop "$work/server" --remove >/dev/null
    cat "$work/$1.err" >&2
    [ "$status" -eq 0 ] || fail "$1 build: exit status $status (124: it ran out of time)"
}
run qorldap "$ours"
run libldap "$theirs"

allowed=$(awk -F'\t' -v c="$case_name" '$1 == c { print $2 }' "$expected")
mapfile -t a <"$work/qorldap"
mapfile -t b <"$work/libldap"
echo "qorldap ${#a[@]} lines, libldap ${#b[@]} lines"
[ "${#a[@]}" -eq "${#b[@]}" ] || { diff "$work/qorldap" "$work/libldap" >&2 || true; fail "the outputs differ in length"; }
bad=0
for i in "${!a[@]}"; do
    [ "${a[$i]}" = "${b[$i]}" ] && continue
    key=${a[$i]%%: *}
    if [ "$key" = "${b[$i]%%: *}" ] && grep -qxF -- "$key" <<<"$allowed"; then
        echo "expected difference: ${a[$i]} | ${b[$i]}"
        continue
    fi
    echo "line $((i + 1)): qorldap: ${a[$i]}" >&2
    echo "line $((i + 1)): libldap: ${b[$i]}" >&2
    bad=1
done
[ "$bad" -eq 0 ] || fail "unexpected differences"
# Each listed difference still shows, or its line is gone from the list.
while IFS= read -r key; do
    [ -n "$key" ] || continue
    grep -qF -- "expected difference: $key: " <(for i in "${!a[@]}"; do
        [ "${a[$i]}" != "${b[$i]}" ] && echo "expected difference: ${a[$i]}"; done) ||
        fail "expected_differences.txt lists \"$key\" for $case_name, but the outputs agree there"
done <<<"$allowed"
echo "$case_name: the same but for the listed differences"
