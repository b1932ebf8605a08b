#!/usr/bin/env bash
# Two sanitizer builds: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc, build-asan/), then every libFuzzer target
# (clang, build-fuzz/) for KELO_FUZZ_SECONDS (default 60), all at once.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
asan="${KELO_ASAN_BUILD_DIR:-$here/build-asan}"
fuzz="${KELO_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${KELO_FUZZ_SECONDS:-60}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

if [ ! -f "$asan/build.ninja" ]; then
  # -O1 without debug information: quick to build, still readable reports.
  cmake -S "$here" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O1 -DKELO_SANITIZE=ON -DKELO_BENCH=OFF
fi
cmake --build "$asan" -j "$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$asan" --output-on-failure -j "$(nproc)" --timeout 600 -LE "e2e|gateway_real"

if [ ! -f "$fuzz/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELO_FUZZ=ON -DKELO_TESTS=OFF -DKELO_BENCH=OFF
fi
cmake --build "$fuzz" -j "$(nproc)"
mkdir -p "$fuzz/corpus"
pids=()
for target in "$fuzz"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  mkdir -p "$fuzz/corpus/$name"
  seeds="$here/fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] || seeds=""
  ( "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$fuzz/corpus/$name" $seeds > "$fuzz/$name.log" 2>&1 && echo "[fuzz] $name: ok" ) &
  pids+=($!)
done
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
