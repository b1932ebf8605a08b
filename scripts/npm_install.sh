#!/usr/bin/env bash
# A folder's npm packages as its lock file pins them: nothing when they are
# current; else a copy of an earlier install of the same lock file by the
# same Node.js (kept in the cache of earlier installs, a fresh clone's
# install takes two seconds instead of twenty); else `npm ci`, then kept.
#   npm_install.sh <folder> [options of npm ci...]
set -euo pipefail
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$1"; shift
name="$(basename "$PWD")"
cache="${KELO_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelo-node-modules}/$name"
# One install of a folder at a time (end-to-end files start side by side).
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -d node_modules ] && [ ! package-lock.json -nt node_modules/.package-lock.json ]; then
  exit 0
fi
key="$({ node --version; uname -m; cat package-lock.json; } | sha256sum | cut -d' ' -f1)"
if [ -f "$cache/$key/complete" ]; then
  rm -rf node_modules
  cp -a "$cache/$key/node_modules" node_modules
  # Newer than the clone's lock file, so the packages count as current.
  touch node_modules/.package-lock.json
  echo "[npm] $name: the packages of this lock file come from $cache/$key"
  exit 0
fi
npm ci --no-audit --no-fund "$@"
# The two most recent installs of a folder stay.
source "$scripts/cache_store.sh"
kelo_cache_store "$cache" "$key" 2 node_modules
