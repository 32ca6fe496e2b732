#!/usr/bin/env bash
# Records pgo/training.pcap, the traffic the profile-guided build replays besides the demo capture
# (scripts/pgo-train.sh): real redis-server traffic on loopback, port 6390, of the three kinds a
# server sees most: one command per round trip from many clients over the common data types,
# pipelined batches, and values too large for one packet. Needs root (tcpdump on lo),
# redis-server, redis-tools and tcpdump.
set -euo pipefail
cd "$(dirname "$0")"
port=6390
work=$(mktemp -d)
cleanup() {
  [[ -n "${dump:-}" ]] && kill "$dump" 2>/dev/null || true
  [[ -n "${server:-}" ]] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
  >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done

tcpdump -i lo -U -s 0 -w training.pcap "tcp port $port" 2>"$work/tcpdump.log" &
dump=$!
for _ in $(seq 200); do grep -q "listening on" "$work/tcpdump.log" && break; sleep 0.025; done

redis-benchmark -p "$port" -n 1000 -q \
  -t set,get,incr,lpush,rpush,lpop,rpop,sadd,hset,spop,zadd,zpopmin,mset >/dev/null
redis-benchmark -p "$port" -n 5000 -c 4 -P 16 -q -t set,get >/dev/null
redis-benchmark -p "$port" -n 200 -d 4000 -q -t set,get >/dev/null
redis-cli -p "$port" echo capture-end >/dev/null
for _ in $(seq 200); do grep -q capture-end training.pcap 2>/dev/null && break; sleep 0.025; done
kill -INT "$dump"
wait "$dump" || true
dump=
chown --reference=record.sh training.pcap
grep "packets dropped by kernel" "$work/tcpdump.log"
echo "recorded $(stat -c %s training.pcap) bytes; binding 127.0.0.1:$port"
