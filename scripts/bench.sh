#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs every program of bench/, each next
# to its peer in the same run, then prints one table of ratios project/peer:
# the peer's median time per iteration divided by ours, so that above 1 means
# this library is faster (every pair does the same work per iteration). The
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
mkdir -p "$out"
for program in "$dir"/bench/*_bench; do
    name=$(basename "$program")
    [[ "$name" =~ $filter ]] || continue
    echo "=== $name" >&2
    "$program" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="$out/$name.json" --benchmark_out_format=json >&2 || echo "$name failed" >&2
done

python3 - "$out" <<'PY'
import json, os, re, sys

# How a benchmark of this library is named, and the names of its peers.
PAIRS = [
    (r'\bqorldap\b', ['openldap', 'ldapsearch']),
    (r'qorldap_connected', ['ldapsearch']),
    (r'BM_Filters_Qorldap', ['BM_Filters_OpenLdap']),
    (r'^BM_Dn(Parse|Write)_Qorldap', [r'BM_Dn\1_OpenLdap']),
    (r'^LdifWriteEntries', ['OpenLdapLdifPut']),
    (r'^BM_SlapdLibrary', ['BM_SlapdRawOpenSSL', 'BM_SlapdOpenLdap']),
    (r'^BM_FrontLibrary', ['BM_FrontRawOpenSSL']),
    (r'^Ucs2ToUtf8', ['IconvUcs2ToUtf8', 'IcuUcs2ToUtf8']),
    (r'^Utf8ToUcs2', ['IconvUtf8ToUcs2', 'IcuUtf8ToUcs2']),
    (r'^BM_XlateLocalToUtf8', ['BM_BareIconvLocalToUtf8']),
    (r'^BM_Schema(\w+)_Qorldap', [r'BM_Schema\1_OpenLdap']),
]

rows = []
for f in sorted(os.listdir(sys.argv[1])):
    data = json.load(open(os.path.join(sys.argv[1], f)))
    times = {}
    for b in data.get('benchmarks', []):
        if b.get('run_type') == 'aggregate' and b.get('aggregate_name') != 'median':
            continue
        scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[b.get('time_unit', 'ns')]
        times[b['run_name']] = b['real_time'] * scale
    for name, ours in times.items():
        for pattern, peers in PAIRS:
            if not re.search(pattern, name):
                continue
            for peer in peers:
                other = re.sub(pattern, peer, name)
                if other in times and ours > 0:
                    rows.append((f[:-5], name, other, times[other] / ours))
if not rows:
    print('no pairs ran')
    sys.exit(0)
width = max(len(r[1]) for r in rows)
pw = max(len(r[2]) for r in rows)
print()
print('%-16s %-*s %-*s %8s' % ('program', width, 'ours', pw, 'peer', 'ratio'))
for program, name, other, ratio in rows:
    print('%-16s %-*s %-*s %8.2f' % (program, width, name, pw, other, ratio))
PY
