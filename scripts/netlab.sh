#!/usr/bin/env bash
# A throwaway network of test hosts on this machine, for tests of failover
# and of slow or unreachable servers: network namespaces of their own, joined
# by a bridge, each host with a directory server of its own (the same
# seeded data, scripts/slapd-harness.sh), and the faults to put between them.
# Nothing of it touches the machine's own network namespace: the bridge lives
# in a "router" namespace, the hosts and the client in namespaces of their
# own, each joined to the bridge by a veth pair created inside the lab.
# Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN), iproute2, nftables for
# partitions and vde-switch with vde-wirefilter for delays (scripts/deps.sh).
#
#   netlab.sh up DIR N          make a lab of N hosts (1 to 50) described in
#                               the empty directory DIR: DIR/lab holds its name
#                               (qlab-OWNERPID-RANDOM); namespaces NAME-r
#                               (the bridge), NAME-c (the client) and
#                               NAME-h1 .. NAME-hN (the hosts)
#   netlab.sh serve DIR I       start slapd on host I at ADDRESS:389 (the
#                               harness's start step, its directory DIR/hI)
#   netlab.sh down DIR|NAME     end every process in the lab's router and
#                               host namespaces and delete all its namespaces;
#                               safe to repeat, and for a lab half made
#   netlab.sh guard NAME LIMIT [DIR]
#                               detach a guard that takes the lab NAME down
#                               when its standard input reaches its end (the
#                               process holding the other end has ended) or
#                               after LIMIT seconds, whichever comes first;
#                               it also removes the lab's directory DIR
#   netlab.sh sweep             take down the labs whose owner process is gone
#                               (up does so first); the owner is the process
#                               NETLAB_OWNER names, else the caller of up
#   netlab.sh partition DIR I [SECONDS]
#                               drop every packet to and from host I (nftables
#                               in the host's namespace); with SECONDS the
#                               partition heals by itself after that time
#   netlab.sh heal DIR I        end a partition of host I
#   netlab.sh delay DIR I MS [JITTER]
#                               delay every packet to and from host I by MS
#                               milliseconds, each direction (so a round trip
#                               takes 2*MS more), varying by up to JITTER
#   netlab.sh undelay DIR I     take the delay of host I away again
#   netlab.sh exec DIR c|I CMD...
#                               run CMD in the client's or host I's namespace
#
# Addresses: 10.77.0.0/24 exists only inside the lab's namespaces (each lab
# has its own, so parallel labs do not collide); host I is 10.77.0.I, the
# client 10.77.0.100. The router namespace has no address at all. Nothing
# routes out of the lab, and the machine's namespace never sees the range.
#
# The delay of host I: its link is moved from the bridge to a bridge of its
# own, bdI, with a tap taI that a vde_switch hub serves; a wirefilter joins
# that hub to a second tap tbI on the main bridge, delaying both directions
# (this kernel has no netem). The vde processes run in the router namespace,
# so "down" ends them with everything else of the lab.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HARNESS="$HERE/slapd-harness.sh"
NET=10.77.0
CLIENT_HOST=100
MAX_HOSTS=50
PORT=389
# Nothing of a lab outlives this, whatever its owner does.
MAX_LIFE=900

die() {
    echo "netlab: $*" >&2
    exit 1
}

usage() {
    sed -n '/^#   netlab.sh/,/^#$/p' "${BASH_SOURCE[0]}" >&2
    exit 2
}

lab_name() {
    local dir=$1
    [ -f "$dir/lab" ] || die "$dir holds no lab"
    cat "$dir/lab"
}

check_host() {
    local dir=$1 i=$2 n
    n=$(cat "$dir/hosts")
    case "$i" in '' | *[!0-9]*) die "no host $i" ;; esac
    if [ "$i" -lt 1 ] || [ "$i" -gt "$n" ]; then die "no host $i (the lab has $n)"; fi
}

# ---- Making and taking down ------------------------------------------------------

cmd_up() {
    local dir=$1 n=$2 name r c i h
    case "$n" in '' | *[!0-9]*) usage ;; esac
    if [ "$n" -lt 1 ] || [ "$n" -gt "$MAX_HOSTS" ]; then die "a lab has 1 to $MAX_HOSTS hosts"; fi
    [ -d "$dir" ] || die "$dir is not a directory"
    [ -e "$dir/lab" ] && die "$dir already holds a lab"
    command -v ip >/dev/null || die "ip not found (apt-get install iproute2, or scripts/deps.sh)"
    dir=$(cd "$dir" && pwd)
    # Labs left by owners that are gone (their guard ended with them, as
    # when a whole session is stopped) go first.
    cmd_sweep
    name="qlab-${NETLAB_OWNER:-$PPID}-$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    echo "$name" >"$dir/lab"
    echo "$n" >"$dir/hosts"
    r="$name-r"
    c="$name-c"
    # A lab half made is taken down again before the error is reported.
    trap 'cmd_down "$name" >/dev/null 2>&1 || true' ERR
    ip netns add "$r"
    ip -n "$r" link set lo up
    ip -n "$r" link add br0 type bridge
    # Forward at once: no spanning tree, no learning delay.
    ip -n "$r" link set br0 type bridge stp_state 0 forward_delay 0
    ip -n "$r" link set br0 up
    ip netns add "$c"
    ip -n "$c" link set lo up
    ip -n "$r" link add vc type veth peer name eth0 netns "$c"
    ip -n "$r" link set vc master br0 up
    ip -n "$c" addr add "$NET.$CLIENT_HOST/24" dev eth0
    ip -n "$c" link set eth0 up
    for ((i = 1; i <= n; i++)); do
        h="$name-h$i"
        ip netns add "$h"
        ip -n "$h" link set lo up
        ip -n "$r" link add "v$i" type veth peer name eth0 netns "$h"
        ip -n "$r" link set "v$i" master br0 up
        ip -n "$h" addr add "$NET.$i/24" dev eth0
        ip -n "$h" link set eth0 up
    done
    trap - ERR
    echo "$name"
}

# The lab's namespaces, by name.
lab_namespaces() {
    ip netns list 2>/dev/null | awk -v p="$1-" 'index($1, p) == 1 { print $1 }'
}

cmd_down() {
    local name=$1 ns pids=()
    if [ -d "$name" ]; then
        [ -f "$name/lab" ] || return 0
        name=$(cat "$name/lab")
    fi
    case "$name" in qlab-[0-9]*-*) ;; *) die "$name is no lab" ;; esac
    for ns in $(lab_namespaces "$name"); do
        # The client's namespace may hold the test itself: its processes are
        # left alone (they are the owner's).
        [ "$ns" = "$name-c" ] && continue
        mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
        if [ ${#pids[@]} -gt 0 ]; then kill -KILL "${pids[@]}" 2>/dev/null || true; fi
    done
    for ns in $(lab_namespaces "$name"); do
        ip netns del "$ns" 2>/dev/null || true
    done
    return 0
}

cmd_guard() {
    local name=$1 limit=$2 dir=${3:-}
    case "$limit" in '' | *[!0-9]*) usage ;; esac
    [ "$limit" -le "$MAX_LIFE" ] || limit=$MAX_LIFE
    # A session of its own, so that killing the owner's process group or
    # tree leaves the guard to do its work.
    setsid -f "$BASH" "${BASH_SOURCE[0]}" guard-wait "$name" "$limit" "$dir" >/dev/null 2>&1
}

cmd_guard_wait() {
    local name=$1 limit=$2 dir=$3 end
    end=$((SECONDS + limit))
    while [ "$SECONDS" -lt "$end" ]; do
        if IFS= read -r -t $((end - SECONDS)) _; then continue; fi
        # read fails at the end of input (status 1) or on timeout (> 128).
        break
    done
    cmd_down "$name"
    # Only the directory of this very lab.
    if [ -n "$dir" ] && [ "$(cat "$dir/lab" 2>/dev/null)" = "$name" ]; then rm -rf -- "$dir"; fi
}

cmd_sweep() {
    local ns owner
    for ns in $(ip netns list 2>/dev/null | awk '$1 ~ /^qlab-[0-9]+-[0-9a-f]+-r$/ { print $1 }'); do
        owner=${ns#qlab-}
        owner=${owner%%-*}
        [ -d "/proc/$owner" ] || cmd_down "${ns%-r}"
    done
}

# ---- Servers ---------------------------------------------------------------------

cmd_serve() {
    local dir=$1 i=$2 name
    name=$(lab_name "$dir")
    check_host "$dir" "$i"
    mkdir -p "$dir/h$i"
    ip netns exec "$name-h$i" "$BASH" "$HARNESS" start "$dir/h$i" --port "$PORT" --listen "$NET.$i" >/dev/null
}

# ---- Faults ----------------------------------------------------------------------

cmd_partition() {
    local dir=$1 i=$2 seconds=${3:-} name h
    name=$(lab_name "$dir")
    check_host "$dir" "$i"
    command -v nft >/dev/null || die "nft not found (apt-get install nftables, or scripts/deps.sh)"
    h="$name-h$i"
    ip netns exec "$h" nft -f - <<'EOF'
table inet qlab_partition {
    chain input { type filter hook input priority 0; policy accept; iifname "eth0" drop; }
    chain output { type filter hook output priority 0; policy accept; oifname "eth0" drop; }
}
EOF
    if [ -n "$seconds" ]; then
        case "$seconds" in *[!0-9]*) usage ;; esac
        # The healer runs in the host's namespace, so "down" ends it too.
        ip netns exec "$h" setsid -f sh -c "sleep $seconds; nft delete table inet qlab_partition" \
            </dev/null >/dev/null 2>&1
    fi
}

cmd_heal() {
    local dir=$1 i=$2 name
    name=$(lab_name "$dir")
    check_host "$dir" "$i"
    ip netns exec "$name-h$i" nft delete table inet qlab_partition 2>/dev/null || true
}

# True when a TCP connection from namespace ns to addr:PORT is accepted or
# refused within two seconds: packets cross both ways.
reaches() {
    local out
    out=$(ip netns exec "$1" timeout 2 "$BASH" -c 'exec 3<>"/dev/tcp/$0/$1"' "$2" "$PORT" 2>&1) && return 0
    case "$out" in *refused*) return 0 ;; esac
    return 1
}

cmd_delay() {
    local dir=$1 i=$2 ms=$3 jitter=${4:-0} name r sock spec
    name=$(lab_name "$dir")
    check_host "$dir" "$i"
    case "$ms$jitter" in '' | *[!0-9]*) usage ;; esac
    command -v vde_switch >/dev/null || die "vde_switch not found (apt-get install vde-switch, or scripts/deps.sh)"
    command -v wirefilter >/dev/null || die "wirefilter not found (apt-get install vde-wirefilter, or scripts/deps.sh)"
    r="$name-r"
    [ -e "$dir/delay-h$i" ] && cmd_undelay "$dir" "$i"
    sock="$dir/vde-h$i"
    mkdir -p "$sock"
    spec=$ms
    [ "$jitter" -gt 0 ] && spec="$ms+$jitter"
    ip -n "$r" link add "bd$i" type bridge
    ip -n "$r" link set "bd$i" type bridge stp_state 0 forward_delay 0
    ip -n "$r" tuntap add "ta$i" mode tap
    ip -n "$r" tuntap add "tb$i" mode tap
    ip -n "$r" link set "v$i" nomaster
    ip -n "$r" link set "v$i" master "bd$i"
    ip -n "$r" link set "ta$i" master "bd$i" up
    ip -n "$r" link set "tb$i" master br0 up
    ip -n "$r" link set "bd$i" up
    ip netns exec "$r" vde_switch --daemon --hub --tap "ta$i" --sock "$sock/switch" \
        --pidfile "$sock/switch.pid" </dev/null >"$sock/switch.log" 2>&1
    # wirefilter ends with its standard input: the sleep holds it open (and
    # bounds its life); never through dpipe, which damages packets.
    ip netns exec "$r" setsid -f sh -c 'sleep "$1" | exec wirefilter -v "$2" -d "$3"' sh "$MAX_LIFE" \
        "$sock/switch:tap://tb$i" "$spec" </dev/null >"$sock/wirefilter.log" 2>&1
    echo "$spec" >"$dir/delay-h$i"
    # Both ends are up once a packet crosses: wait until the host answers
    # a connection from the client, with its server's welcome or a refusal.
    local k
    for ((k = 0; k < 20; k++)); do
        reaches "$name-c" "$NET.$i" && return 0
    done
    die "host $i does not answer through the delay, see $sock/*.log"
}

cmd_undelay() {
    local dir=$1 i=$2 name r sock pid
    name=$(lab_name "$dir")
    check_host "$dir" "$i"
    r="$name-r"
    sock="$dir/vde-h$i"
    [ -e "$dir/delay-h$i" ] || return 0
    # The wirefilter and the switch of this host are the router namespace's
    # processes that name its socket directory.
    for pid in $(ip netns pids "$r"); do
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$sock/switch" && kill -KILL "$pid" 2>/dev/null
    done
    ip -n "$r" link set "v$i" nomaster
    ip -n "$r" link set "v$i" master br0
    ip -n "$r" link del "ta$i" 2>/dev/null || true
    ip -n "$r" link del "tb$i" 2>/dev/null || true
    ip -n "$r" link del "bd$i" 2>/dev/null || true
    rm -rf "$sock" "$dir/delay-h$i"
}

cmd_exec() {
    local dir=$1 which=$2 name
    shift 2
    name=$(lab_name "$dir")
    if [ "$which" = c ]; then
        exec ip netns exec "$name-c" "$@"
    fi
    check_host "$dir" "$which"
    exec ip netns exec "$name-h$which" "$@"
}

case "${1:-}" in
    up) [ $# -eq 3 ] || usage; cmd_up "$2" "$3" ;;
    serve) [ $# -eq 3 ] || usage; cmd_serve "$2" "$3" ;;
    down) [ $# -eq 2 ] || usage; cmd_down "$2" ;;
    guard) [[ $# -ge 3 && $# -le 4 ]] || usage; cmd_guard "$2" "$3" "${4:-}" ;;
    guard-wait) [ $# -eq 4 ] || usage; cmd_guard_wait "$2" "$3" "$4" ;;
    sweep) [ $# -eq 1 ] || usage; cmd_sweep ;;
    partition) [[ $# -ge 3 && $# -le 4 ]] || usage; cmd_partition "$2" "$3" "${4:-}" ;;
    heal) [ $# -eq 3 ] || usage; cmd_heal "$2" "$3" ;;
    delay) [[ $# -ge 4 && $# -le 5 ]] || usage; cmd_delay "$2" "$3" "$4" "${5:-0}" ;;
    undelay) [ $# -eq 3 ] || usage; cmd_undelay "$2" "$3" ;;
    exec) [ $# -ge 4 ] || usage; shift; cmd_exec "$@" ;;
    *) usage ;;
esac
