#!/usr/bin/env bash
# Installs the reference MCP test server, pinned by scripts/mcp_server/package-lock.json,
# into a cache folder shared by every work tree on the machine:
#   <cache>/node_modules/@modelcontextprotocol/server-everything
# The tests and the benchmark run it with the gateway's Node.js runtime. Quick
# when everything is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/../pinned_install.sh" "$here" "${KELO_MCP_SERVER_CACHE:-${HOME:-/tmp}/.cache/kelo-mcp-server}" \
  "MCP test server" "@modelcontextprotocol/server-everything"
