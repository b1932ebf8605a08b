#!/usr/bin/env bash
# The front-end's build for the C++ build: reinstall its packages only when
# the lock file changed, then build.
set -euo pipefail
cd "$1"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build
