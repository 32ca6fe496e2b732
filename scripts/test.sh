#!/usr/bin/env bash
# The whole test suite from a fresh machine: set-up, build, tests.
# With CI=true (or ZR_SANITIZERS=1) it also runs the suite under ASan+UBSan and the concurrency
# tests under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

if [[ "${CI:-}" == "true" || "${ZR_SANITIZERS:-}" == "1" ]]; then
  scripts/setup.sh build-asan -DZR_SANITIZE=address -DZR_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-asan

  [[ -f build-tsan/build.ninja ]] || cmake -S . -B build-tsan -G Ninja -DZR_SANITIZE=thread \
    -DZR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-tsan --target zr_concurrency_tests
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency
fi
echo "all tests passed"
