#!/usr/bin/env bash
# The qorldap tool's directory operations side by side with Debian's
# ldap-utils, on throwaway slapd servers loaded with the same few hundred
# entries (UTF-8, long values that fold, leading and trailing spaces,
# binary photos, a multi-valued RDN, a long DN, a referral):
#   - search: a table of searches whose standard output and exit status must
#     be those of ldapsearch byte for byte (-LLL, -LL, -L, extended LDIF,
#     line widths, -A, scopes, limits, references, -M, sorting, paging with
#     -E pr=N/noprompt); --json holds the same entries and values;
#   - modify: the same LDIF applied with qorldap on one fresh server and
#     with ldapmodify on another leaves both trees the same (dumps compared),
#     with -c going on past failing records and without -c stopping at the
#     first; add, delete, rename and compare exit as ldapadd, ldapdelete,
#     ldapmodrdn and ldapcompare do (compare true 6, false 5);
#   - -n sends nothing (a server that is not there is never missed); bad
#     LDIF is named with its line and exits 84.
set -euo pipefail
tool=$1
harness=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
mkdir "$work/read" "$work/mine" "$work/theirs"
cleanup() {
    for s in read mine theirs; do "$harness" stop "$work/$s" --remove >/dev/null 2>&1 || true; done
    rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/make_tool_data.py" 300 >"$work/data.ldif"
read_port=$("$harness" start "$work/read" --server-sort --extra-ldif "$work/data.ldif")
mine_port=$("$harness" start "$work/mine" --extra-ldif "$work/data.ldif")
theirs_port=$("$harness" start "$work/theirs" --extra-ldif "$work/data.ldif")
read_uri=ldap://127.0.0.1:$read_port
mine=ldap://127.0.0.1:$mine_port
theirs=ldap://127.0.0.1:$theirs_port
base=dc=example,dc=com
admin=(-D "cn=admin,$base" -y "$work/read/credentials/admin.pw")

# ---- search, byte for byte ---------------------------------------------------------
# One search a line: the arguments after "search" (split at spaces; %20 is a
# space inside an argument). Both tools run them against the same server.
searched=0
# Runs a search into $1.out and $1.err. slapd's sort overlay answers a
# sorted paged search "busy" (51, "Other sort requests already in progress")
# for a moment after another paged search's connection has closed, whichever
# client asks: that answer is the server's, so the search is asked again.
busy_retry() {
    local out=$1 rc tries=0
    shift
    while :; do
        "$@" >"$out.out" 2>"$out.err"
        rc=$?
        [ "$rc" = 51 ] && grep -q "already in progress" "$out.err" && [ $((tries += 1)) -lt 20 ] || return "$rc"
        sleep 0.1
    done
}

while read -r line; do
    [ -z "$line" ] && continue
    read -r -a argv <<<"$line"
    argv=("${argv[@]//%20/ }")
    set +e
    busy_retry "$work/q" "$tool" -H "$read_uri" search "${argv[@]}"
    q=$?
    busy_retry "$work/l" ldapsearch -x -H "$read_uri" "${argv[@]}"
    l=$?
    set -e
    [ "$q" = "$l" ] || fail "search $line: exit $q, ldapsearch $l; $(cat "$work/q.err")"
    # The cookies of a sorted paged search are the server's addresses of
    # its sort state, new with every connection: compared as placeholders.
    if [[ "$line" == *sss=* && "$line" == *pr=* ]]; then
        sed -i 's/cookie=[^ ]*[^= ]=*$/cookie=COOKIE/' "$work/q.out" "$work/l.out"
    fi
    cmp -s "$work/q.out" "$work/l.out" ||
        fail "search $line: the output differs from ldapsearch's: $(diff "$work/q.out" "$work/l.out" | head -20)"
    searched=$((searched + 1))
done <<EOF
-LLL -b $base
-LLL -b $base -o ldif-wrap=no
-LLL -b $base -o ldif_wrap=40
-LL -b $base
-L -b $base
-b $base -s one
-L -b ou=data,$base -o ldif-wrap=no (cn=user01*)
-LLL -b ou=data,$base (cn=user00*) cn jpegPhoto givenName
-LLL -b ou=data,$base 1.1
-LLL -b ou=data,$base -A (description=*)
-LLL -b $base -s base
-LLL -b $base -s one
-LLL -b $base -s children cn
-LLL -b ou=nope,$base
-LLL -b $base -z 5
-LLL -b ou=data,$base -z 5 -s one
-LLL -b $base (givenName=Zoë*) givenName
-LLL -b $base (|(cn=user0001)(cn=Ærøskøbing%20Ωmega)) * +
-LLL -b ou=refs,$base
-LLL -b ou=refs,$base -M
-LLL -b $base -a always -l 10 (objectClass=referral)
-LLL -b ou=data,$base -E sss=employeeNumber:integerOrderingMatch (employeeNumber<=20) employeeNumber
-LLL -b ou=data,$base -E !sss=-sn:caseIgnoreOrderingMatch/cn:caseIgnoreOrderingMatch sn
-LLL -b ou=data,$base -E sss=cn (cn=user000*)
-LLL -b $base -E pr=7/noprompt
-LLL -b $base -E pr=500/noprompt -o ldif-wrap=no
-LLL -b ou=data,$base -E pr=300/noprompt (employeeNumber=*) cn
-LLL -b ou=data,$base -E pr=1/noprompt -s one (cn=user002*) jpegPhoto
-LLL -b ou=data,$base -E pr=100/noprompt -z 150 cn
-LLL -b ou=data,$base -E sss=-cn:caseIgnoreOrderingMatch -E pr=25/noprompt cn
-LL -b $base -E pr=7/noprompt
-L -b ou=data,$base -E pr=40/noprompt (cn=user00*) cn
-b ou=data,$base -E pr=30/noprompt (cn=user01*) cn sn
EOF
"$tool" -H "$read_uri" search --json -b "$base" >"$work/q.json"
ldapsearch -x -H "$read_uri" -LLL -o ldif-wrap=no -b "$base" >"$work/l.ldif"
python3 "$here/ldif_compare.py" json-matches "$work/q.json" "$work/l.ldif" || fail "search --json differs from the LDIF"
grep -qxF '{"references": ["ldap://other.example.com/dc=other,dc=com??sub"]}' "$work/q.json" ||
    fail "--json: no reference"
# user0072 has its descriptions in two pieces: one key all the same.
"$tool" -H "$read_uri" search --json -A -b "ou=data,$base" "(cn=user0072)" cn description >"$work/q.json"
[ "$(cat "$work/q.json")" = '{"dn": "cn=user0072,ou=data,dc=example,dc=com", "attributes": {"cn": [], "description": []}}' ] ||
    fail "--json -A: $(cat "$work/q.json")"
"$tool" -H "$read_uri" search --json -A -b "ou=data,$base" "(cn=user0004)" >"$work/q.json"
[ "$(cat "$work/q.json")" = '{"dn": "cn=user0004,ou=data,dc=example,dc=com", "attributes": {"objectClass": [], "cn": [], "sn": [], "uid": [], "employeeNumber": [], "givenName": [], "jpegPhoto": [], "description": [], "mail": []}}' ] ||
    fail "--json -A: $(cat "$work/q.json")"

# ---- modify, add, delete, rename, compare: the same state and exit codes ------------
# dump URI: the whole tree as ldapsearch prints it, operational attributes
# (times, entry UUIDs) left out.
dump() { ldapsearch -x -H "$1" -LLL -o ldif-wrap=no -b "$base" '(objectClass=*)' '*' >"$2" || true; }
# both "QORLDAP ARGS" "LDAP-UTILS COMMAND ARGS": runs the first on the one
# server and the second on the other, both with the administrator's bind,
# and demands the same exit status.
both() {
    local ours=$1 theirs_cmd=$2
    local -a q l
    read -r -a q <<<"$ours"
    read -r -a l <<<"$theirs_cmd"
    set +e
    "$tool" -H "$mine" "${admin[@]}" "${q[@]}" >"$work/q.out" 2>"$work/q.err" </dev/null
    qs=$?
    "${l[0]}" -x -H "$theirs" "${admin[@]}" "${l[@]:1}" >"$work/l.out" 2>"$work/l.err" </dev/null
    ls=$?
    set -e
    [ "$qs" = "$ls" ] || fail "qorldap $ours: exit $qs, ${l[0]} $ls; $(cat "$work/q.err") / $(cat "$work/l.err")"
}

photo=$(head -c 300 /dev/urandom | base64 -w 0)
cat >"$work/changes.ldif" <<EOF
version: 1

dn: cn=new one,ou=data,$base
changetype: add
objectClass: inetOrgPerson
cn: new one
sn:: $(printf ' leading' | base64)
givenName: Zoë
jpegPhoto:: $photo
description: $(printf 'a long value %.0s' $(seq 30))

dn: cn=user0001,ou=data,$base
changetype: modify
replace: sn
sn: Replaced
-
add: description
description: added one
description: added two
-
delete: mail
-

dn: cn=user0002,ou=data,$base
changetype: delete

dn: cn=nobody,ou=data,$base
changetype: delete

dn: cn=user0003,ou=data,$base
changetype: modrdn
newrdn: cn=renamed three
deleteoldrdn: 1
newsuperior: ou=people,$base

dn: cn=user0004,ou=data,$base
changetype: modify
delete: description
description: not there
-

dn: cn=user0005,ou=data,$base
changetype: moddn
newrdn: cn=kept five
deleteoldrdn: 0

dn: cn=new one,ou=data,$base
changetype: add
objectClass: person
cn: new one
sn: again

dn: cn=user0006,ou=data,$base
changetype: modify
replace: givenName
givenName:: $(printf 'Ωmega six' | base64)
-
EOF
# Without -c both stop at the first failure (the delete of cn=nobody, 32).
both "modify -f $work/changes.ldif" "ldapmodify -f $work/changes.ldif"
[ "$qs" = 32 ] || fail "modify without -c: exit $qs, expected 32"
dump "$mine" "$work/mine.ldif"
dump "$theirs" "$work/theirs.ldif"
cmp -s "$work/mine.ldif" "$work/theirs.ldif" ||
    fail "modify without -c: the trees differ: $(diff "$work/mine.ldif" "$work/theirs.ldif" | head -20)"
grep -q "^dn: cn=user0003,ou=data,$base" "$work/mine.ldif" || fail "modify without -c went on after a failure"
# With -c both go on; the records that were applied fail the second time.
both "modify -c -f $work/changes.ldif" "ldapmodify -c -f $work/changes.ldif"
dump "$mine" "$work/mine.ldif"
dump "$theirs" "$work/theirs.ldif"
cmp -s "$work/mine.ldif" "$work/theirs.ldif" ||
    fail "modify -c: the trees differ: $(diff "$work/mine.ldif" "$work/theirs.ldif" | head -20)"
grep -q "^dn: cn=renamed three,ou=people,$base" "$work/mine.ldif" || fail "modify -c stopped at a failure"
grep -q "^givenName:: $(printf 'Ωmega six' | base64)" "$work/mine.ldif" || fail "modify -c: the last record is missing"
grep -qx 'adding new entry "cn=new one,ou=data,dc=example,dc=com"' "$work/q.out" || fail "modify: $(cat "$work/q.out")"

# Content records: add and modify -a add them, modify without -a refuses.
printf 'dn: cn=plain,ou=data,%s\nobjectClass: person\ncn: plain\nsn: p\n\n' "$base" >"$work/entry.ldif"
set +e
"$tool" -H "$mine" "${admin[@]}" modify -f "$work/entry.ldif" >"$work/q.out" 2>"$work/q.err"
status=$?
set -e
[ "$status" = 84 ] || fail "modify of a record without changetype: exit $status, expected 84"
grep -qF "line 1: the record of \"cn=plain,ou=data,$base\" has no changetype" "$work/q.err" ||
    fail "modify of a record without changetype: $(cat "$work/q.err")"
both "add -f $work/entry.ldif" "ldapadd -f $work/entry.ldif"
[ "$qs" = 0 ] || fail "add: exit $qs"
both "modify -a -f $work/entry.ldif" "ldapmodify -a -f $work/entry.ldif"
[ "$qs" = 68 ] || fail "add of an entry that exists: exit $qs, expected 68"

# One case a line: expected exit | qorldap arguments | ldap-utils command.
while IFS='|' read -r want ours theirs_cmd; do
    [ -z "$want" ] && continue
    both "$ours" "$theirs_cmd"
    [ "$qs" = "$want" ] || fail "qorldap $ours: exit $qs, expected $want"
done <<EOF
6|compare cn=user0010,ou=data,$base sn:Surname010|ldapcompare cn=user0010,ou=data,$base sn:Surname010
5|compare cn=user0010,ou=data,$base sn:other|ldapcompare cn=user0010,ou=data,$base sn:other
6|compare cn=user0010,ou=data,$base givenName::$(printf 'Łukasz 10' | base64)|ldapcompare cn=user0010,ou=data,$base givenName::$(printf 'Łukasz 10' | base64)
6|compare -z cn=user0010,ou=data,$base cn:user0010|ldapcompare -z cn=user0010,ou=data,$base cn:user0010
32|compare cn=nobody,ou=data,$base cn:x|ldapcompare cn=nobody,ou=data,$base cn:x
0|delete cn=user0020,ou=data,$base cn=user0021,ou=data,$base|ldapdelete cn=user0020,ou=data,$base cn=user0021,ou=data,$base
32|delete cn=user0020,ou=data,$base|ldapdelete cn=user0020,ou=data,$base
66|delete ou=data,$base|ldapdelete ou=data,$base
32|delete -c cn=nobody,ou=data,$base cn=user0022,ou=data,$base|ldapdelete -c cn=nobody,ou=data,$base cn=user0022,ou=data,$base
0|rename cn=user0030,ou=data,$base cn=thirty|ldapmodrdn cn=user0030,ou=data,$base cn=thirty
0|rename -r -s ou=people,$base cn=user0031,ou=data,$base cn=thirty-one|ldapmodrdn -r -s ou=people,$base cn=user0031,ou=data,$base cn=thirty-one
32|rename cn=user0030,ou=data,$base cn=again|ldapmodrdn cn=user0030,ou=data,$base cn=again
68|rename cn=user0032,ou=data,$base cn=thirty|ldapmodrdn cn=user0032,ou=data,$base cn=thirty
EOF
[ "$(cat "$work/q.out")" = "" ] || true
printf 'cn=user0040,ou=data,%s\n\ncn=user0041,ou=data,%s\n' "$base" "$base" >"$work/dns"
both "delete -f $work/dns" "ldapdelete -f $work/dns"
printf 'cn=user0042,ou=data,%s\ncn=forty-two\n' "$base" >"$work/renames"
both "rename -r -f $work/renames" "ldapmodrdn -r -f $work/renames"
[ "$qs" = 0 ] || fail "rename -f: exit $qs"
dump "$mine" "$work/mine.ldif"
dump "$theirs" "$work/theirs.ldif"
cmp -s "$work/mine.ldif" "$work/theirs.ldif" ||
    fail "add, delete, rename: the trees differ: $(diff "$work/mine.ldif" "$work/theirs.ldif" | head -20)"
"$tool" -H "$mine" compare "cn=user0010,ou=data,$base" sn:other >"$work/q.out" || [ $? = 5 ] || fail "compare false"
[ "$(cat "$work/q.out")" = FALSE ] || fail "compare false printed: $(cat "$work/q.out")"

# ---- -n sends nothing; bad LDIF ------------------------------------------------------
nowhere=ldap://127.0.0.1:1
for args in "search -b $base" "search -LLL -E pr=5/noprompt -b $base" "compare cn=x,$base cn:x" \
    "modify -f $work/changes.ldif" "add -f $work/entry.ldif" "delete cn=x,$base" "rename cn=x,$base cn=y" \
    "whoami" "passwd"; do
    read -r -a argv <<<"$args"
    "$tool" -n -H "$nowhere" -D "cn=admin,$base" -w secret "${argv[@]}" >"$work/q.out" 2>"$work/q.err" ||
        fail "-n $args: exit $?: $(cat "$work/q.err")"
done
"$tool" -n -H "$nowhere" modify -f "$work/changes.ldif" >"$work/q.out"
grep -qx '!modifying entry "cn=user0001,ou=data,dc=example,dc=com"' "$work/q.out" || fail "-n modify: $(cat "$work/q.out")"

printf 'dn: cn=bad1,ou=data,%s\nchangetype: add\nobjectClass: person\ncn: bad1\nsn: b\n\ndn: cn=bad2,ou=data,%s\nchangetype: add\nsn:: not*base64\n\ndn: cn=bad3,ou=data,%s\nchangetype: add\nobjectClass: person\ncn: bad3\nsn: b\n' \
    "$base" "$base" "$base" >"$work/bad.ldif"
set +e
"$tool" -H "$mine" "${admin[@]}" modify -f "$work/bad.ldif" >"$work/q.out" 2>"$work/q.err"
status=$?
set -e
[ "$status" = 84 ] || fail "bad LDIF: exit $status, expected 84: $(cat "$work/q.err")"
grep -q "^qorldap: $work/bad.ldif: line 9: " "$work/q.err" || fail "bad LDIF: the line is not named: $(cat "$work/q.err")"
"$tool" -H "$mine" search -LLL -b "cn=bad3,ou=data,$base" -s base 1.1 >"$work/q.out" 2>/dev/null || true
[ ! -s "$work/q.out" ] || fail "bad LDIF without -c went on"
set +e
"$tool" -H "$mine" "${admin[@]}" modify -c -f "$work/bad.ldif" >"$work/q.out" 2>"$work/q.err"
status=$?
set -e
[ "$status" = 84 ] || fail "bad LDIF with -c: exit $status, expected 84"
"$tool" -H "$mine" search -LLL -b "cn=bad3,ou=data,$base" -s base 1.1 >"$work/q.out"
[ -s "$work/q.out" ] || fail "bad LDIF with -c did not go on"
echo "qorldap ops: $searched searches as ldapsearch prints them; modify, add, delete, rename, compare as ldap-utils"
