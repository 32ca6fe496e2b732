#!/usr/bin/env bash
# Live capture over a real link: two network namespaces joined by a veth pair with a 1,500-byte
# MTU (segmentation offloads off, so the agent sees wire-sized segments), redis-server and the
# agent in one, redis-benchmark in the other. Reports the agent's CPU while idle (capturing, no
# traffic), then under redis-benchmark at its highest rate with values of 4 KB (plain and
# pipelined): commands, the agent's CPU per million commands, and the kernel drops in the agent's
# packet statistics. Run as root.
#
#   bench/live_veth.sh [build-dir] [requests] [capture-mode]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
requests=${2:-200000}
mode=${3:-auto}
bin="$build/src/zi-roraz-idaru/zi-roraz-idaru"
agg="$build/src/e2e/zr_demo_aggregator"
ninja -C "$build" zi-roraz-idaru zr_demo_aggregator >/dev/null
port=6394
tag=zrl$$
srv=${tag}s
cli=${tag}c
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$srv"
ip netns add "$cli"
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$srv"
ip link set "${tag}b" netns "$cli"
ip -n "$srv" addr add 10.78.0.1/24 dev "${tag}a"
ip -n "$cli" addr add 10.78.0.2/24 dev "${tag}b"
for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
ip -n "$srv" link set "${tag}a" mtu 1500 up
ip -n "$cli" link set "${tag}b" mtu 1500 up
ip netns exec "$srv" ethtool -K "${tag}a" tso off gso off gro off >/dev/null 2>&1 || true
ip netns exec "$cli" ethtool -K "${tag}b" tso off gso off gro off >/dev/null 2>&1 || true

ip netns exec "$srv" redis-server --port "$port" --bind 10.78.0.1 --save "" --appendonly no \
  --dir "$work" --protected-mode no >"$work/server.log" 2>&1 &
pids+=($!)
rcli() { ip netns exec "$cli" redis-cli -h 10.78.0.1 -p "$port" "$@"; }
for _ in $(seq 100); do rcli ping >/dev/null 2>&1 && break; sleep 0.05; done
commands() {
  rcli info commandstats | tr -d '\r' | awk -F'[=,:]' '/^cmdstat_/ {n += $3} END {print n}'
}

"$agg" "$work/agg.sock" --all >"$work/agg.out" &
pids+=($!)
for _ in $(seq 100); do [[ -S "$work/agg.sock" ]] && break; sleep 0.05; done
ip netns exec "$srv" "$bin" --host-id=3 --api-token=bench --fetch-config=false \
  --api-uri=http://127.0.0.1:9/api --log-type=stderr --lock-dir="$work" \
  --binding=10.78.0.1:$port --capture-device="${tag}a" --capture-mode="$mode" \
  --aggr-uri="$work/agg.sock" 2>"$work/live.log" &
agent=$!
pids+=($agent)
for _ in $(seq 200); do grep -q "sniffer agent for device" "$work/live.log" && break; sleep 0.05; done
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }

# Idle: capturing, no traffic.
sleep 2
c0=$(cpu)
sleep 20
c1=$(cpu)
awk -v c0="$c0" -v c1="$c1" -v t="$ticks" \
  'BEGIN { printf "idle: %.2f%% of a core over 20 s\n", (c1 - c0) / t / 20 * 100 }'

bench() { ip netns exec "$cli" redis-benchmark -h 10.78.0.1 -p "$port" -q -t set,get -d 4096 "$@"; }
rcli config resetstat >/dev/null
c0=$(cpu)
start=$(date +%s.%N)
bench -n "$requests" >"$work/bench.out"
bench -n "$requests" -c 8 -P 16 >>"$work/bench.out"
end=$(date +%s.%N)
c1=$(cpu)
n=$(commands)
sleep 3
kill -TERM "$agent" || true
wait "$agent" 2>/dev/null || true
tr '\r' '\n' <"$work/bench.out" | grep -v '^$' | sed 's/^/  /'
awk -v n="$n" -v c0="$c0" -v c1="$c1" -v t="$ticks" -v s="$start" -v e="$end" -v m="$mode" 'BEGIN {
  printf "live (%s mode): %d commands at %.0f/s; agent CPU %.2f s per million commands\n",
    m, n, n / (e - s), (c1 - c0) / t / (n / 1e6)
}'
echo "kernel drops reported by the agent (sum of per-second values):"
grep -i "drop" "$work/agg.out" | awk '{s[$1] += $2} END {for (k in s) printf "  %s %d\n", k, s[k]}'
