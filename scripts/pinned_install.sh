#!/usr/bin/env bash
# Installs the npm packages a folder's lock file pins into a cache folder
# shared by every work tree on the machine (quick when the same lock file is
# installed there already), then names the version of its main package.
#   pinned_install.sh <folder with package.json and package-lock.json> <cache> <what> <main package> [<needed>]
# <needed>, a path under the cache, is installed again when it is missing.
set -euo pipefail
from="$1" cache="$2" what="$3" main="$4" needed="${5:-}"

lock_sum="$(sha256sum "$from/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$cache/.installed-$lock_sum" ] || { [ -n "$needed" ] && [ ! -e "$cache/$needed" ]; }; then
  echo "[setup] installing $what (npm ci)"
  mkdir -p "$cache"
  cp "$from/package.json" "$from/package-lock.json" "$cache/"
  # No install scripts: what a package needs ships inside it.
  (cd "$cache" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  rm -f "$cache"/.installed-*
  touch "$cache/.installed-$lock_sum"
fi
echo "[setup] $what: $(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$cache/node_modules/$main/package.json" | head -1)"
