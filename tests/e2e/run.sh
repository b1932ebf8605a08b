#!/usr/bin/env bash
# The end-to-end test of the window: installs its npm client when missing and
# runs under its own virtual X display.
#   run.sh <kelo binary> <artifact folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ ! -d "$here/node_modules" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24" node "$here/window.e2e.mjs" "$1" "$2"
