#!/usr/bin/env bash
# The front-end's build for the C++ build: reinstall its packages only when
# the lock file changed, then build, or take the build of the same sources
# from the cache of earlier builds (a fresh clone of an unchanged front-end
# builds nothing).
set -euo pipefail
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/../scripts" && pwd)"
bash "$scripts/npm_install.sh" "$1"
cd "$1"

cache="${KELO_FRONTEND_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelo-frontend}"
# Every file the build reads (sources, assets, settings, the lock file) by
# its path under the front-end's folder, and the Node.js that builds it.
key="$({
  node --version
  find . \( -path ./node_modules -o -path ./dist -o -path ./.angular \) -prune -o -type f -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum
} | sha256sum | cut -d' ' -f1)"

if [ -f "$cache/$key/dist/kelo/browser/index.html" ]; then
  rm -rf dist
  cp -a "$cache/$key/dist" dist
  echo "[frontend] unchanged sources: the build comes from $cache/$key"
  exit 0
fi

npm run build
# The five most recent builds stay.
source "$scripts/cache_store.sh"
kelo_cache_store "$cache" "$key" 5 dist
