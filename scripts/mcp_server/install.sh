#!/usr/bin/env bash
# Installs the reference MCP test server, pinned by scripts/mcp_server/package-lock.json,
# into a cache folder shared by every work tree on the machine:
#   <cache>/node_modules/@modelcontextprotocol/server-everything
# The tests and the benchmark run it with the gateway's Node.js runtime. Quick
# when everything is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${KELO_MCP_SERVER_CACHE:-${HOME:-/tmp}/.cache/kelo-mcp-server}"

lock_sum="$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$cache/.installed-$lock_sum" ]; then
  echo "[setup] installing the MCP test server (npm ci)"
  mkdir -p "$cache"
  cp "$here/package.json" "$here/package-lock.json" "$cache/"
  (cd "$cache" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  rm -f "$cache"/.installed-*
  touch "$cache/.installed-$lock_sum"
fi
echo "[setup] MCP test server: $(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$cache/node_modules/@modelcontextprotocol/server-everything/package.json" | head -1)"
