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
exec xvfb-run -a -s "-screen 0 2048x1280x24" node "$here/$test" "$@"
