#!/usr/bin/env bash
# Peak memory of the whole agent replaying a capture in which every command has a key of its own
# (a million distinct digests by default), with sample selection, the digest queue and the query
# log at work: the digest LRU, the digest queue, the samples queue and the sketches are fixed in
# size, so the peak must not grow with the number of distinct keys. Runs once with N and once
# with N/10 and prints both peaks. The service is a closed port: every digest upload fails at
# once, which keeps the sender's backlog at its largest.
#   bench/distinct_keys.sh [build-dir] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
n=${2:-1000000}
ninja -C "$build" zi-roraz-idaru distinct_keys_capture >/dev/null
bin=${AGENT:-"$build/src/zi-roraz-idaru/zi-roraz-idaru"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {
  local count=$1
  "$build/bench/distinct_keys_capture" "$work/keys.pcap" "$count"
  /usr/bin/time -f "%M %e" -o "$work/time.out" "$bin" --host-id=1 --api-token=bench \
    --fetch-config=false --api-uri=http://127.0.0.1:9/api --log-type=stderr \
    --lock-dir="$work" --binding=10.0.0.2:6379 --dump-file="$work/keys.pcap" \
    --query-log="$work/queries.csv" 2>"$work/agent.log" || true
  local kib wall
  read -r kib wall <"$work/time.out"
  printf "%8d distinct keys: peak RSS %.1f MiB, %.1f s, %d query-log rows, capture %d MiB\n" \
    "$count" "$(echo "$kib / 1024" | bc -l)" "$wall" "$(cat "$work/queries.csv" 2>/dev/null | wc -l)" \
    "$(($(stat -c %s "$work/keys.pcap") / 1048576))"
  rm -f "$work/keys.pcap" "$work/queries.csv"
}
run $((n / 10))
run "$n"
