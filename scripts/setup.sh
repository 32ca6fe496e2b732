#!/usr/bin/env bash
# Installs what is missing from Debian's archive, then configures and builds.
#   scripts/setup.sh [build-dir] [extra cmake args...]
# ZR_TARGETS="a b" builds only those targets (default: everything).
# Idempotent: installed packages are left alone, an existing build directory is reused.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < scripts/packages.txt

if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} Debian packages and what they need: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  # One line per package downloaded and one per package set up; dpkg's other steps are left out.
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" |
    sed -u -E '/^(Selecting previously unselected|Preparing to unpack|Unpacking |\(Reading database)/d'
fi

if [[ ! -f "$build/build.ninja" ]]; then
  echo "setup: configuring $build"
  cmake -S . -B "$build" -G Ninja --log-level=WARNING "$@"
fi
targets=()
for t in ${ZR_TARGETS:-}; do targets+=(--target "$t"); done
echo "setup: building ${ZR_TARGETS:-everything} in $build"
cmake --build "$build" "${targets[@]}"
