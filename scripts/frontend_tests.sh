#!/usr/bin/env bash
# The front-end's own unit tests: the pages and the shell's logic against the
# fake shell (vitest on jsdom). The check tree runs this as one of its tests.
# Without the front-end's packages it is skipped (exit 77), except in CI,
# where set-up has installed them and their absence is a fault.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ ! -d "$here/frontend/node_modules" ]; then
  echo "the front-end's packages are not installed (bash scripts/setup.sh --peers)" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
cd "$here/frontend"
NG_CLI_ANALYTICS=false exec npx ng test --watch=false
