#!/usr/bin/env bash
# One end-to-end file under its own virtual X display (large enough for the
# 1920 x 1080 screenshots); installs the npm client when missing.
#   run.sh <file>.e2e.mjs <arguments of that file...>
# The program's gateway and relay ports (18789, 18790, 18792) are fixed and
# machine-wide. Where the machine lets an unprivileged user make a private
# network namespace, each file runs in one with its own loopback, so files of
# any tree run side by side; elsewhere every run on the machine takes turns.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/../../scripts/npm_install.sh" "$here" --silent
test="$1"; shift
# Files started at once look for a free display from their own first number
# (xvfb-run -a checks and takes a number in two steps).
case "$test" in
  window.*) display=100 ;; chat.*) display=110 ;; account.*) display=120 ;;
  marketplace.*) display=130 ;; connections.*) display=140 ;; walk.*) display=160 ;;
  activity.*) display=170 ;;
  *) display=150 ;;
esac
run=(xvfb-run -a -n "$display" -s "-screen 0 2048x1280x24" node "$here/$test" "$@")
if bash "$here/private_net.sh" true 2>/dev/null; then
  exec bash "$here/private_net.sh" "${run[@]}"
fi
exec flock -o "${KELO_E2E_LOCK:-/tmp/kelo-e2e-ports.lock}" "${run[@]}"
