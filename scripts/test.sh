#!/usr/bin/env bash
# The full run (what CI runs): set-up, two builds, every test, fuzzing and the
# benchmarks, then a table of where the time went.
#   build-release/ (gcc -O2): kelo and the benchmarks; the window's end-to-end
#                            test runs this kelo under Xvfb.
#   build-check/   (clang -O0, AddressSanitizer + UndefinedBehaviorSanitizer +
#                  libFuzzer coverage): every unit and integration test (the
#                  real gateway's included) and every fuzz target.
# Each tree builds the library once; nothing is compiled twice for one purpose.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/common.sh"
jobs="$(nproc)"

names=() secs=() current="" current_start=0
phase() {
  local name="$1"; shift
  echo "[test] == $name"
  current="$name" current_start=$SECONDS
  "$@"
  names+=("$name") secs+=($((SECONDS - current_start)))
  current=""
}
report() {
  local rc=$?
  stop_check
  echo
  echo "[test] phase                                              seconds"
  local i
  for i in "${!names[@]}"; do printf '[test]   %-50s %7d\n' "${names[$i]}" "${secs[$i]}"; done
  [ -n "$current" ] && printf '[test]   %-50s %7d  FAILED\n' "$current" $((SECONDS - current_start))
  printf '[test]   %-50s %7d\n' "total" "$SECONDS"
  # Where the time went inside the phases (compiles, tests, benchmarks).
  echo
  python3 "$here/scripts/timing/report.py" "$kelo_release_dir" "$kelo_check_dir" || true
  return $rc
}
trap report EXIT
SECONDS=0

# The two trees build at once: the check tree at the lowest priority, so it
# takes only the processor time the release build leaves idle (its waits on
# the front-end's packages, its links, the last large compiles) and the
# release tree finishes as soon as it would alone. The check tree is
# configured once the front-end is built, so that it embeds the same pages.
# Both builds' compiles must fit in memory together (the largest take about
# 1.7 GB): where they would not, the check tree starts with fewer jobs and
# starts again with all of them once the release tree is done.
check_log="$(mktemp)"
check_pid=""
release_done="$(mktemp -u)"
mem_slots=$(( $(awk '/^MemTotal:/ {print $2}' /proc/meminfo) / (1800 * 1024) ))
check_jobs=$(( mem_slots - jobs ))
[ "$check_jobs" -gt "$jobs" ] && check_jobs=$jobs
[ "$check_jobs" -lt 1 ] && check_jobs=1
start_check() {
  (
    trap 'exit 143' TERM
    renice -n 19 -p "$BASHPID" > /dev/null
    while [ ! -e "$kelo_release_dir/src/frontend.stamp" ] && [ ! -e "$release_done" ]; do sleep 2; done
    # The tests start the release tree's fake gateway and cloud stand-in.
    kelo_configure_check -DKELO_PEERS_FROM="$kelo_release_dir"
    exec cmake --build "$kelo_check_dir" -j "$check_jobs"
  ) > "$check_log" 2>&1 &
  check_pid=$!
}
stop_check() {
  [ -n "$check_pid" ] || return 0
  pkill -TERM -P "$check_pid" 2>/dev/null || true
  kill -- "$check_pid" 2>/dev/null || true
  wait "$check_pid" 2>/dev/null || true
  check_pid=""
}
build_release() {
  kelo_configure_release
  start_check
  local rc=0
  cmake --build "$kelo_release_dir" -j "$jobs" --target kelo kelo_bench kelo_fake_gateway kelo_fake_services \
    kelo_cloud_standin || rc=$?
  touch "$release_done"
  return $rc
}
build_check() {
  local rc=0
  if [ "$check_jobs" -lt "$jobs" ]; then
    # Alone now: the rest with every job (what the stopped compiles had done
    # is done again).
    stop_check
    cat "$check_log"
    kelo_configure_check -DKELO_PEERS_FROM="$kelo_release_dir"
    cmake --build "$kelo_check_dir" -j "$jobs"
    return
  fi
  wait "$check_pid" || rc=$?
  check_pid=""
  cat "$check_log"
  return $rc
}
unit_tests() {
  # The tests of the gateways' memory bound run the release tree's fake
  # gateway: the sanitizers' shadow memory never fits the bound. Many tests
  # spend much of their time waiting for another process (a gateway, a
  # subprocess, an X server), so two more run than there are cores. The
  # front-end's unit tests are one of them (FrontEnd.UnitTests), started last.
  KELO_PLAIN_FAKE_GATEWAY="$kelo_release_dir/tests/kelo_fake_gateway" \
    ctest --test-dir "$kelo_check_dir" --output-on-failure -j "$((jobs + 2))" --timeout 600
}
end_to_end() {
  # Not registered where node, WebKitWebDriver or xvfb-run is missing. Each
  # file waits much of its time on the program and its peers; where each can
  # have a network of its own (its ports are fixed), three run at once.
  local e2e_jobs=1
  bash "$here/tests/e2e/private_net.sh" true 2>/dev/null && e2e_jobs=3
  ctest --test-dir "$kelo_release_dir" --output-on-failure -L e2e -j "$e2e_jobs" --timeout 300 --no-tests=ignore
  # Each end-to-end file's figures (the window's first paint, idle memory and
  # bridge round trip, the pages' timings), reported, never asserted.
  local f
  while IFS= read -r f; do
    echo "[test] end-to-end measurements ($(dirname "$f")):"
    cat "$f"
  done < <(find "$kelo_release_dir/e2e-artifacts" -name measurements.json 2>/dev/null | sort)
}
benchmarks() {
  # They report figures and never fail the run on speed. Each line is kept
  # with the second it was printed at, for the timing report.
  "$kelo_release_dir/bench/kelo_bench" --benchmark_min_time="${KELO_BENCH_MIN_TIME:-0.05}" --benchmark_counters_tabular=true |
    while IFS= read -r line; do
      printf '%s\n' "$line"
      printf '%s %s\n' "$(date +%s.%N)" "$line" >&3
    done 3>"$kelo_release_dir/bench-times.txt"
}
# The npm packages (front-end, end-to-end client, gateway, test servers) are
# fetched while the first tree compiles: the build's front-end step takes its
# folder's install lock and waits for it where it has not ended yet.
peers_log="$(mktemp)"
start_peers() {
  bash "$here/scripts/setup.sh" --peers > "$peers_log" 2>&1 &
  peers_pid=$!
}
wait_peers() {
  local rc=0
  wait "$peers_pid" || rc=$?
  cat "$peers_log"
  return $rc
}

phase "set-up: system packages" bash "$here/scripts/setup.sh" --system
start_peers
phase "build: release; check beside it, low priority" build_release
phase "build: check, the rest (clang, sanitizers)" build_check
phase "set-up: npm packages (fetched during the builds)" wait_peers
phase "tests: unit and integration, front-end units" unit_tests
phase "tests: MCP conformance suite, client scenarios" bash "$here/scripts/conformance.sh"
phase "tests: end-to-end (release kelo, Xvfb)" end_to_end
phase "fuzzing (${KELO_FUZZ_SECONDS:-60} s, every target at once)" bash "$here/scripts/fuzz.sh" --no-build
phase "benchmarks" benchmarks
