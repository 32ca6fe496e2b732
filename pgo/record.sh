#!/usr/bin/env bash
# Records pgo/training.pcap, the traffic the profile-guided build replays besides the demo capture
# (scripts/pgo-train.sh): real redis-server traffic on loopback, port 6390, of the three kinds a
# server sees most: one command per round trip from many clients over the common data types,
# pipelined batches, and values too large for one packet. Needs root (tcpdump on lo),
# redis-server, redis-tools and tcpdump.
set -euo pipefail
cd "$(dirname "$0")"
source ../scripts/recording.sh

record_start training.pcap
redis-benchmark -p "$port" -n 1000 -q \
  -t set,get,incr,lpush,rpush,lpop,rpop,sadd,hset,spop,zadd,zpopmin,mset >/dev/null
redis-benchmark -p "$port" -n 5000 -c 4 -P 16 -q -t set,get >/dev/null
redis-benchmark -p "$port" -n 200 -d 4000 -q -t set,get >/dev/null
record_stop training.pcap
echo "recorded $(stat -c %s training.pcap) bytes; binding 127.0.0.1:$port"
