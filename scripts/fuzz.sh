#!/usr/bin/env bash
# Builds a fuzz target with clang and libFuzzer and runs it on its corpus; new findings are
# written into the corpus directory (crashes as crash-* files in the current directory).
#   scripts/fuzz.sh <name> <package dir under src> [seconds]
#   e.g. scripts/fuzz.sh frame proto/pcap/pkt 300
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1 pkg=$2 secs=${3:-120}
if [[ ! -f build-fuzz/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZR_FUZZ=ON -DZR_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build-fuzz --target "${name}_fuzzer"
corpus=src/$pkg/testdata/fuzz/$name
mkdir -p "$corpus"
"build-fuzz/src/$pkg/${name}_fuzzer" -max_total_time="$secs" "$corpus"
