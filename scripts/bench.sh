#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs every program of bench/, each next
# to its peer in the same run, then prints one table of ratios project/peer:
# the peer's median time per iteration divided by ours, so that above 1 means
# this library is faster (every pair does the same work per iteration), with
# both times in microseconds. The TLS programs run again under an empty
# OpenSSL configuration of their own, in a second table. The
# repetitions of a program's benchmarks run interleaved in random order, so
# that a change in the machine's load falls on both sides of a pair alike.
# Usage: scripts/bench.sh [REPETITIONS] [FILTER]   (3 and all by default;
# FILTER is a regular expression of program names, e.g. 'search|tls').
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qorldap_install_deps

repetitions=${1:-3}
filter=${2:-.}
dir=build/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORLDAP_BUILD_BENCH=ON >&2
cmake --build "$dir" -j "$(nproc)" >&2

out=$dir/results
rm -rf "$out"
mkdir -p "$out/machine" "$out/openssl-defaults"
# The TLS programs run a second time under an OpenSSL configuration of
# their own that is empty (OpenSSL's built-in defaults: X25519 first, every
# suite it builds), so that what the machine's policy costs shows beside it;
# only their full setups against slapd then, to keep the time down.
: >"$out/empty-openssl.cnf"
run_program() { # PROGRAM RESULTS-DIR [EXTRA ARGS]
    local program=$1 results=$2 name
    name=$(basename "$program")
    shift 2
    "$program" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" >&2 || echo "$name failed" >&2
}
for program in "$dir"/bench/*_bench; do
    name=$(basename "$program")
    [[ "$name" =~ $filter ]] || continue
    echo "=== $name" >&2
    run_program "$program" "$out/machine"
    if [[ "$name" == tls*_bench ]]; then
        echo "=== $name under an empty OpenSSL configuration" >&2
        OPENSSL_CONF="$out/empty-openssl.cnf" run_program "$program" "$out/openssl-defaults" \
            --benchmark_filter='BM_Slapd(Library|OpenLdap|RawOpenSSL)/tls1[23]/|BM_Pem|BM_KeyDatabase'
    fi
done

python3 - "$out" <<'PY'
import json, os, re, sys

# How a benchmark of this library is named, and the names of its peers (the
# TLS setups without a key database have two: the key database path and
# OpenLDAP's library). A peer is looked for in the same program first, then
# in the others of the same run.
PAIRS = [
    (r'\bqorldap\b', ['openldap', 'ldapsearch']),
    (r'qorldap_connected', ['ldapsearch']),
    (r'BM_Filters_Qorldap', ['BM_Filters_OpenLdap']),
    (r'^BM_Dn(Parse|Write)_Qorldap', [r'BM_Dn\1_OpenLdap']),
    (r'^LdifWriteEntries', ['OpenLdapLdifPut']),
    (r'^BM_SlapdLibrary', ['BM_SlapdRawOpenSSL', 'BM_SlapdOpenLdap']),
    (r'^BM_FrontLibrary', ['BM_FrontRawOpenSSL']),
    (r'^BM_PemLibrary/', ['BM_PemOpenLdap/']),
    (r'^BM_PemLibrary/(?:one_ca|system_store)_(tls1[23])/', [r'BM_KeyDatabaseLibrary/\1/']),
    (r'^Ucs2ToUtf8', ['IconvUcs2ToUtf8', 'IcuUcs2ToUtf8']),
    (r'^Utf8ToUcs2', ['IconvUtf8ToUcs2', 'IcuUtf8ToUcs2']),
    (r'^BM_XlateLocalToUtf8', ['BM_BareIconvLocalToUtf8']),
    (r'^BM_Schema(\w+)_Qorldap', [r'BM_Schema\1_OpenLdap']),
    # pool_bench: plain handles of both libraries, and the pool next to
    # libldap's shared handle and to this library's handle per thread.
    (r'^((?:Throughput/\w+|Failover)/)qorldap_', [r'\1openldap_']),
    (r'^(Throughput/\w+/)pool_\w+/', [r'\1openldap_shared/', r'\1qorldap_per_thread/']),
    (r'^Failover/pool_\w+/', ['Failover/openldap_urllist/', 'Failover/qorldap_urllist/']),
]


def table(directory):
    programs = {}
    for f in sorted(os.listdir(directory)):
        if not f.endswith('.json'):
            continue
        data = json.load(open(os.path.join(directory, f)))
        times = {}
        for b in data.get('benchmarks', []):
            if b.get('run_type') == 'aggregate' and b.get('aggregate_name') != 'median':
                continue
            if b.get('error_occurred'):
                continue
            scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[b.get('time_unit', 'ns')]
            times[b['run_name']] = b['real_time'] * scale
        programs[f[:-5]] = times
    rows = []
    for program, times in programs.items():
        for name, ours in times.items():
            for pattern, peers in PAIRS:
                if not re.search(pattern, name):
                    continue
                for peer in peers:
                    other = re.sub(pattern, peer, name)
                    theirs = times.get(other)
                    if theirs is None:
                        theirs = next((t[other] for p, t in programs.items() if p != program and other in t), None)
                    if theirs is not None and ours > 0:
                        rows.append((program, name, other, ours, theirs))
    return rows


def show(label, rows):
    print()
    print(label)
    if not rows:
        print('no pairs ran')
        return
    width = max(len(r[1]) for r in rows)
    pw = max(len(r[2]) for r in rows)
    print('%-16s %-*s %-*s %10s %10s %8s' % ('program', width, 'ours', pw, 'peer', 'ours_us', 'peer_us', 'ratio'))
    for program, name, other, ours, theirs in rows:
        print('%-16s %-*s %-*s %10.1f %10.1f %8.2f' % (program, width, name, pw, other, ours * 1e6, theirs * 1e6,
                                                      theirs / ours))


show("Under the machine's OpenSSL configuration (ratio peer/ours: above 1, this library is faster)",
     table(os.path.join(sys.argv[1], 'machine')))
tls = table(os.path.join(sys.argv[1], 'openssl-defaults'))
if tls or any(f.endswith('.json') for f in os.listdir(os.path.join(sys.argv[1], 'openssl-defaults'))):
    show('The TLS setups under an empty OpenSSL configuration (OPENSSL_CONF: OpenSSL\'s built-in defaults)', tls)
PY
