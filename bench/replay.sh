#!/usr/bin/env bash
# Whole-process measurements of the agent against a local redis-server (run as root):
#  1. records a large capture of redis-benchmark traffic on loopback (default client settings:
#     50 clients, one command per round trip), then times the agent's replay of it (dry run: the
#     metrics are computed and discarded) on one core and on every core, against a bare libpcap
#     read of the same file, and once more in the asynchronous capture mode; then the same (but
#     the asynchronous mode) for a smaller capture of pipelined traffic, and for traffic recorded
#     over a veth link with a 1,500-byte MTU (bench/record_veth.sh: values of 2 to 8 KB, which
#     span packets, so that the default mode runs most connections on the asynchronous path);
#  2. captures live on loopback while a pipelining redis-benchmark loads the server past 100,000
#     requests a second, and reports the kernel drops the agent's packet statistics saw and the
#     agent's CPU time per million commands.
# It measures the release build (profile-guided, -DZR_PGO=ON), made in build-release unless
# another build directory is given.
#   bench/replay.sh [build-dir] [requests-per-test]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${1:-}" && ! -f build-release/build.ninja ]]; then
  cmake -S . -B build-release -G Ninja -DZR_PGO=ON >/dev/null
fi
build=$(realpath "${1:-build-release}")
requests=${2:-1000000}
bin="$build/src/zi-roraz-idaru/zi-roraz-idaru"
bare="$build/bench/pcap_bare_read"
agg="$build/src/e2e/zr_demo_aggregator"
ninja -C "$build" zi-roraz-idaru pcap_bare_read zr_demo_aggregator >/dev/null
port=6391
work=$(mktemp -d)
pids=()
shm=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  [[ -z "$shm" ]] || rm -rf "$shm"
shm=""
}
trap cleanup EXIT

redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
  >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
commands() {
  redis-cli -p "$port" info commandstats | tr -d '\r' |
    awk -F'[=,:]' '/^cmdstat_/ {n += $3} END {print n}'
}

# record FILE redis-benchmark-args...: the commands the server ran while the file was recorded.
record() {
  local file=$1
  shift
  tcpdump -i lo -U -B 262144 -s 0 -w "$file" "tcp port $port" 2>"$work/tcpdump.log" &
  local dump=$!
  for _ in $(seq 200); do grep -q "listening on" "$work/tcpdump.log" && break; sleep 0.025; done
  redis-cli -p "$port" config resetstat >/dev/null
  redis-benchmark -p "$port" -q -t set,get,incr,lpush,hset "$@" >/dev/null
  local n
  n=$(commands)
  sleep 1
  kill -INT "$dump"
  wait "$dump" || true
  # The capture is written back to disk now, not while the replays that follow are timed.
  sync "$file"
  echo "capture: $(stat -c %s "$file") bytes, $n commands ($*);" \
    "$(grep 'dropped by kernel' "$work/tcpdump.log")" >&2
  echo "$n"
}

# replay FILE COMMANDS LABEL [taskset-args...]: one timed dry-run replay; the agent also gets the
# options in agent_extra.
agent_extra=()
replay() {
  local file=$1 n=$2 label=$3
  shift 3
  /usr/bin/time -f "%e %U %S" -o "$work/time.out" "$@" "$bin" --host-id=1 --api-token=bench \
    --fetch-config=false --api-uri=http://127.0.0.1:9/api --dry-run=true --log-type=stderr \
    --lock-dir="$work" --binding="$binding" --dump-file="$file" "${agent_extra[@]}" \
    2>"$work/agent.log"
  local wall user sys
  read -r wall user sys <"$work/time.out"
  # The agent waits one second after the end of the file so the last second is flushed.
  awk -v n="$n" -v wall="$wall" -v user="$user" -v sys="$sys" -v bare="$bare_s" -v l="$label" \
    'BEGIN {
      replay = wall - 1
      printf "  %-10s %.3f s wall (less the 1 s end-of-file pause), %.3f s CPU: %.2f M commands/s,",
        l, replay, user + sys, n / replay / 1e6
      printf " %.2f us CPU per command, %.1f x the bare read\n", (user + sys) / n * 1e6, replay / bare
    }'
}

# measure FILE COMMANDS: the bare read, then the agent on one core and on every core.
measure() {
  "$bare" "$1" >"$work/bare.out"
  "$bare" "$1" >"$work/bare.out"   # second read: the file is in the page cache
  bare_s=$(awk '{print $6}' "$work/bare.out")
  echo "  bare libpcap read: $bare_s s ($(awk '{print $2}' "$work/bare.out") frames)"
  # Several runs each: on a shared virtual machine one run can be far off the next.
  for _ in 1 2; do replay "$1" "$2" "one core" taskset -c 0; done
  for _ in 1 2 3 4; do replay "$1" "$2" "all cores"; done
}

# 1. Replay.
binding=127.0.0.1:$port
n=$(record "$work/big.pcap" -n "$requests")
echo "replay of the default redis-benchmark traffic, $n commands:"
measure "$work/big.pcap" "$n"
# Every connection in the asynchronous mode, where the default mode moves a connection once one
# of its requests spans packets: each packet is copied and handed to a worker thread.
agent_extra=(--capture-mode=async)
for _ in 1 2; do replay "$work/big.pcap" "$n" "async mode"; done
agent_extra=()
rm -f "$work/big.pcap"
n=$(record "$work/pipelined.pcap" -n "$requests" -c 8 -P 32)
echo "replay of pipelined traffic (32 commands a round trip), $n commands:"
measure "$work/pipelined.pcap" "$n"
rm -f "$work/pipelined.pcap"
# Kept in memory: written to disk as it is recorded, the capture loses packets.
shm=$(mktemp -d -p /dev/shm)
n=$(bench/record_veth.sh "$shm/veth.pcap" 20000)
echo "replay of traffic over a 1,500-byte MTU link (values of 2-8 KB), $n commands:"
binding=10.77.0.1:6392
measure "$shm/veth.pcap" "$n"
agent_extra=(--capture-mode=async)
for _ in 1 2; do replay "$shm/veth.pcap" "$n" "async mode"; done
agent_extra=()
rm -rf "$shm"

# 2. Live capture under load.
"$agg" "$work/agg.sock" --all >"$work/agg.out" &
pids+=($!)
for _ in $(seq 100); do [[ -S "$work/agg.sock" ]] && break; sleep 0.05; done
"$bin" --host-id=2 --api-token=bench --fetch-config=false --api-uri=http://127.0.0.1:9/api \
  --log-type=stderr --lock-dir="$work" --binding=127.0.0.1:$port --capture-device=lo \
  --aggr-uri="$work/agg.sock" 2>"$work/live.log" &
agent=$!
pids+=($agent)
for _ in $(seq 200); do grep -q "sniffer agent for device" "$work/live.log" && break; sleep 0.05; done
sleep 1
redis-cli -p "$port" config resetstat >/dev/null
ticks=$(getconf CLK_TCK)
cpu0=$(awk '{print $14 + $15}' "/proc/$agent/stat")
start=$(date +%s.%N)
redis-benchmark -p "$port" -n "$requests" -c 20 -P 8 -q -t set,get >"$work/live-bench.out"
end=$(date +%s.%N)
cpu1=$(awk '{print $14 + $15}' "/proc/$agent/stat")
n=$(commands)
sleep 2
kill -TERM "$agent" || true
awk -v n="$n" -v c0="$cpu0" -v c1="$cpu1" -v t="$ticks" -v s="$start" -v e="$end" 'BEGIN {
  printf "live: %d commands at %.0f/s; agent CPU %.2f s per million commands\n",
    n, n / (e - s), (c1 - c0) / t / (n / 1e6)
}'
echo "kernel drops reported by the agent (sum of per-second values):"
grep -i "drop" "$work/agg.out" | awk '{s[$1] += $2} END {for (k in s) printf "  %s %d\n", k, s[k]}'
