#!/usr/bin/env bash
# Configures (once) and builds Kelo, its tests and benchmarks into build/:
# the developer's tree (Release, everything), used by run.sh and the quick loop.
# KELO_BUILD_TARGETS names the targets to build instead of all (run.sh builds
# only what it runs).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/common.sh"
build="${KELO_BUILD_DIR:-$here/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
fi
targets=()
for t in ${KELO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
