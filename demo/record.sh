#!/usr/bin/env bash
# Records demo/redis-small.pcap: a few seconds of real redis-server traffic on loopback, port
# 6390, from redis-benchmark and redis-cli. Needs root (tcpdump on lo), redis-server, redis-tools
# and tcpdump. The server's own command counts go to demo/redis-small.commandstats.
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

tcpdump -i lo -U -s 0 -w redis-small.pcap "tcp port $port" 2>"$work/tcpdump.log" &
dump=$!
for _ in $(seq 200); do grep -q "listening on" "$work/tcpdump.log" && break; sleep 0.025; done
redis-cli -p "$port" config resetstat >/dev/null

# Three seconds of mixed load, so the agent has several per-second samples to deliver.
for second in 1 2 3; do
  redis-benchmark -p "$port" -n 300 -c 2 -P 10 -q -t set,get,incr,lpush,hset,mset >/dev/null
  redis-benchmark -p "$port" -n 50 -c 1 -q -t ping >/dev/null
  printf 'SET greeting hello\nGET greeting\nMGET greeting other\nDEL greeting\n' |
    redis-cli -p "$port" >/dev/null
  sleep 1
done
redis-cli -p "$port" echo capture-end >/dev/null
for _ in $(seq 200); do grep -q capture-end redis-small.pcap 2>/dev/null && break; sleep 0.025; done
kill -INT "$dump"
wait "$dump" || true
dump=
chown --reference=record.sh redis-small.pcap
grep "packets dropped by kernel" "$work/tcpdump.log"
redis-cli -p "$port" info commandstats | tr -d '\r' | grep '^cmdstat_' >redis-small.commandstats
echo "recorded $(stat -c %s redis-small.pcap) bytes; binding 127.0.0.1:$port"
