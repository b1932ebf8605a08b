#!/usr/bin/env bash
# One end-to-end file under its own virtual X display (large enough for the
# 1920 x 1080 screenshots); installs the npm client when missing.
#   run.sh <file>.e2e.mjs <arguments of that file...>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ ! -d "$here/node_modules" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
test="$1"; shift
# The program's gateway and relay ports (18789, 18790, 18792) are fixed and
# machine-wide, so end-to-end runs of every tree on this machine take turns.
exec flock -o "${KELO_E2E_LOCK:-/tmp/kelo-e2e-ports.lock}" xvfb-run -a -s "-screen 0 2048x1280x24" node "$here/$test" "$@"
