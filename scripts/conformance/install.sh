#!/usr/bin/env bash
# Installs the official MCP conformance suite, pinned by
# scripts/conformance/package-lock.json, into a cache folder shared by every
# work tree on the machine:
#   <cache>/node_modules/@modelcontextprotocol/conformance
# scripts/conformance.sh runs it with the gateway's Node.js runtime. Quick
# when everything is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${KELO_CONFORMANCE_CACHE:-${HOME:-/tmp}/.cache/kelo-mcp-conformance}"

lock_sum="$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$cache/.installed-$lock_sum" ]; then
  echo "[setup] installing the MCP conformance suite (npm ci)"
  mkdir -p "$cache"
  cp "$here/package.json" "$here/package-lock.json" "$cache/"
  (cd "$cache" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  rm -f "$cache"/.installed-*
  touch "$cache/.installed-$lock_sum"
fi
echo "[setup] MCP conformance suite: $(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$cache/node_modules/@modelcontextprotocol/conformance/package.json" | head -1)"
