#!/usr/bin/env bash
# Builds the libFuzzer targets in the check tree (clang, build-check/) and runs
# them all at once for KELO_FUZZ_SECONDS (default 60) of wall time in total,
# however many targets there are. --no-build runs what is built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/common.sh"
seconds="${KELO_FUZZ_SECONDS:-60}"
fuzz="$kelo_check_dir"

if [ "${1:-}" != "--no-build" ]; then
  kelo_configure_check
  cmake --build "$fuzz" -j "$(nproc)" --target kelo_fuzz_targets
fi
# Leaks in a parser show up in the unit tests; here they only slow the run.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
mkdir -p "$fuzz/corpus"
program="$fuzz/fuzz/kelo_fuzz"
[ -x "$program" ] || { echo "[fuzz] no fuzzing program at $program" >&2; exit 1; }
pids=()
# One run of the program per target (fuzz/<target>_fuzz.cpp), each with its
# own corpus and log.
for source in "$here"/fuzz/*_fuzz.cpp; do
  name="$(basename "$source" .cpp)"
  mkdir -p "$fuzz/corpus/$name"
  seeds="$here/fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] || seeds=""
  ( KELO_FUZZ_TARGET="${name%_fuzz}" "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$fuzz/corpus/$name" $seeds > "$fuzz/$name.log" 2>&1 && echo "[fuzz] $name: ok" ) &
  pids+=($!)
done
[ ${#pids[@]} -gt 0 ] || { echo "[fuzz] no fuzz targets in $here/fuzz" >&2; exit 1; }
# All targets run at once: the time limit is wall time, so on a small machine
# each gets a share of the cores and the phase still ends after $seconds s.
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
if [ $status -ne 0 ]; then
  for f in "$fuzz"/*_fuzz.log; do
    if grep -q -E "ERROR|SUMMARY|deadly signal" "$f"; then echo "== $f"; tail -40 "$f"; fi
  done
  exit 1
fi
