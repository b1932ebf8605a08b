#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, then the benchmarks.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELO_BUILD_DIR:-$here/build}"
start=$(date +%s)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
echo "[test] build finished after $(( $(date +%s) - start )) s"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
# The window's end-to-end figures (first paint, idle memory, bridge round trip).
if [ -f "$build/e2e-artifacts/measurements.json" ]; then
  echo "[test] window measurements ($build/e2e-artifacts):"
  cat "$build/e2e-artifacts/measurements.json"
fi
# The same tests under sanitizers, and the fuzz targets.
bash "$here/scripts/fuzz.sh"
# Benchmarks report figures; they never fail the run on speed.
"$build/bench/kelo_bench" --benchmark_min_time=0.2 --benchmark_counters_tabular=true
echo "[test] done after $(( $(date +%s) - start )) s"
