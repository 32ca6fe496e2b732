#!/usr/bin/env bash
# Records demo/redis-small.pcap: a few seconds of real redis-server traffic on loopback, port
# 6390, from redis-benchmark and redis-cli. Needs root (tcpdump on lo), redis-server, redis-tools
# and tcpdump. The server's own command counts go to demo/redis-small.commandstats.
set -euo pipefail
cd "$(dirname "$0")"
source ../scripts/recording.sh

record_start redis-small.pcap
redis-cli -p "$port" config resetstat >/dev/null

# Three seconds of mixed load, so the agent has several per-second samples to deliver.
for second in 1 2 3; do
  redis-benchmark -p "$port" -n 300 -c 2 -P 10 -q -t set,get,incr,lpush,hset,mset >/dev/null
  redis-benchmark -p "$port" -n 50 -c 1 -q -t ping >/dev/null
  printf 'SET greeting hello\nGET greeting\nMGET greeting other\nDEL greeting\n' |
    redis-cli -p "$port" >/dev/null
  sleep 1
done
record_stop redis-small.pcap
redis-cli -p "$port" info commandstats | tr -d '\r' | grep '^cmdstat_' >redis-small.commandstats
echo "recorded $(stat -c %s redis-small.pcap) bytes; binding 127.0.0.1:$port"
