#!/usr/bin/env bash
# Records redis-benchmark traffic as it looks on a real network: two network namespaces joined by
# a veth pair with a 1,500-byte MTU, redis-server in one, redis-benchmark in the other, and
# tcpdump on the server's end of the pair. Values of 2 to 8 KB span several packets, so in the
# automatic capture mode most connections move to the asynchronous path. Run as root.
#
#   bench/record_veth.sh OUT.pcap [requests-per-run] [seed]
#
# The runs: SET and GET with values of 2, 4, 6 and 8 KB (by default, or a seed-picked mix of
# sizes in 2-8 KB when a seed is given, for a second capture that nothing was tuned on), one
# command per round trip with 50 clients, then pipelined (16 commands a round trip, 8 clients).
# Prints the commands the server ran while recording (its commandstats) on stdout, so that a
# replay of the file can be held against it.
set -euo pipefail
out=$(realpath -m "$1")
requests=${2:-50000}
seed=${3:-}
port=6392
tag=zrv$$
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
ip -n "$srv" addr add 10.77.0.1/24 dev "${tag}a"
ip -n "$cli" addr add 10.77.0.2/24 dev "${tag}b"
for ns in "$srv" "$cli"; do
  ip -n "$ns" link set lo up
done
ip -n "$srv" link set "${tag}a" mtu 1500 up
ip -n "$cli" link set "${tag}b" mtu 1500 up
# Segments as a network card would put them on the wire, not 64 KB offloaded ones.
ip netns exec "$srv" ethtool -K "${tag}a" tso off gso off gro off >/dev/null 2>&1 || true
ip netns exec "$cli" ethtool -K "${tag}b" tso off gso off gro off >/dev/null 2>&1 || true

ip netns exec "$srv" redis-server --port "$port" --bind 10.77.0.1 --save "" --appendonly no \
  --dir "$work" --protected-mode no >"$work/server.log" 2>&1 &
pids+=($!)
rcli() { ip netns exec "$cli" redis-cli -h 10.77.0.1 -p "$port" "$@"; }
for _ in $(seq 100); do rcli ping >/dev/null 2>&1 && break; sleep 0.05; done

ip netns exec "$srv" nice -n -10 tcpdump -i "${tag}a" -B 1048576 -s 0 -w "$out" "tcp port $port" \
  2>"$work/tcpdump.log" &
dump=$!
pids+=($dump)
for _ in $(seq 200); do grep -q "listening on" "$work/tcpdump.log" && break; sleep 0.025; done
rcli config resetstat >/dev/null

sizes=(2048 4096 6144 8192)
if [[ -n "$seed" ]]; then
  RANDOM=$seed
  sizes=()
  for _ in 1 2 3 4; do sizes+=($((2048 + RANDOM % 6145))); done
fi
bench() { ip netns exec "$cli" redis-benchmark -h 10.77.0.1 -p "$port" -q -t set,get "$@"; }
for d in "${sizes[@]}"; do
  echo "values of $d bytes" >&2
  bench -n "$requests" -d "$d" >/dev/null
  bench -n "$requests" -d "$d" -c 8 -P 16 >/dev/null
done
n=$(rcli info commandstats | tr -d '\r' | awk -F'[=,:]' '/^cmdstat_/ {n += $3} END {print n}')
sleep 1
kill -INT "$dump"
wait "$dump" || true
sync "$out"
echo "capture: $(stat -c %s "$out") bytes, $n commands, values ${sizes[*]};" \
  "$(grep 'dropped by kernel' "$work/tcpdump.log")" >&2
echo "$n"
