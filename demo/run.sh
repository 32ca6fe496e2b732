#!/usr/bin/env bash
# The agent's main job on the bundled capture: builds what is missing (scripts/setup.sh), starts a
# stand-in aggregator that prints the metrics it receives, and runs the agent on
# demo/redis-small.pcap (real redis-server traffic on 127.0.0.1:6390, recorded by demo/record.sh).
# The service API address is a closed loopback port: check-ins fail and are logged, nothing leaves
# the host.
#   demo/run.sh [build-dir] [--all]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
all=${2:-}
# Set-up and build report their progress on stderr (a first run installs packages and builds for
# a few minutes); the demo's own output follows on stdout.
ZR_TARGETS="zi-roraz-idaru zr_demo_aggregator" scripts/setup.sh "$build" >&2
bin="$build/src/zi-roraz-idaru/zi-roraz-idaru"
agg="$build/src/e2e/zr_demo_aggregator"
work=$(mktemp -d)
cleanup() {
  [[ -n "${aggpid:-}" ]] && kill "$aggpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$agg" "$work/agg.sock" $all &
aggpid=$!
for _ in $(seq 100); do [[ -S "$work/agg.sock" ]] && break; sleep 0.05; done

"$bin" --host-id=1 --api-token=demo --fetch-config=false --api-uri=http://127.0.0.1:9/api \
  --binding=127.0.0.1:6390 --dump-file=demo/redis-small.pcap --aggr-uri="$work/agg.sock" \
  --log-type=stderr --lock-dir="$work" 2>"$work/agent.log" && status=0 || status=$?
sleep 0.2
echo "--- agent exit status $status; its log:"
grep -v "Warn\|WARN" "$work/agent.log" | sed 's/^/  /' | tail -n 12
echo "--- the server's own counts at recording time (demo/redis-small.commandstats):"
sed 's/^cmdstat_/  /; s/,usec=.*//' demo/redis-small.commandstats
exit "$status"
