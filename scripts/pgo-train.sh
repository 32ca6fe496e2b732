#!/usr/bin/env bash
# Makes the profile of a ZR_PGO build (see cmake/pgo.cmake): builds the agent instrumented in
# DIR/build and, whenever that binary changed, replays the bundled captures with it (the demo's,
# and pgo/training.pcap in the automatic and the asynchronous capture modes) so that it writes
# its counts to DIR/profile.
# DIR/profile.stamp is touched only when the counts are made anew.
#   scripts/pgo-train.sh DIR [cmake args for the instrumented build...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
build="$dir/build"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DZR_PGO=OFF -DZR_BENCH=OFF \
    -DZR_PGO_TRAINING="$dir/profile" "$@" >/dev/null
fi
if ! cmake --build "$build" --target zi-roraz-idaru >"$dir/build.log" 2>&1; then
  cat "$dir/build.log" >&2
  exit 1
fi
bin="$build/src/zi-roraz-idaru/zi-roraz-idaru"
stamp="$dir/profile.stamp"
current=1
[[ -f "$stamp" ]] || current=0
for f in "$bin" "$root/demo/redis-small.pcap" "$root/pgo/training.pcap" "$0"; do
  [[ "$f" -nt "$stamp" ]] && current=0
done
((current)) && exit 0

rm -rf "$dir/profile"
mkdir -p "$dir/profile"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Dry runs: the closed loopback port stands for the service, and nothing is sent anywhere.
replay() {
  local file=$1 mode=$2
  if ! "$bin" --host-id=1 --api-token=profile --fetch-config=false \
      --api-uri=http://127.0.0.1:9/api --dry-run=true --log-type=stderr --lock-dir="$work" \
      --binding=127.0.0.1:6390 --dump-file="$root/$file" --capture-mode="$mode" \
      2>"$work/agent.log"; then
    echo "pgo-train: the instrumented agent failed on $file ($mode mode); its log:" >&2
    cat "$work/agent.log" >&2
    exit 1
  fi
}
replay demo/redis-small.pcap auto
replay pgo/training.pcap auto
replay pgo/training.pcap async
# The counts are filed under each object's path within its build directory, which the real build
# looks up under its own: an absolute name here would leave the whole profile unused.
if [[ ! -f "$dir/profile/src#zi-roraz-idaru#CMakeFiles#zi-roraz-idaru.dir#main.cc.gcda" ]]; then
  echo "pgo-train: no counts for the agent's main.cc in $dir/profile" >&2
  exit 1
fi
touch "$stamp"
