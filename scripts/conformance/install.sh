#!/usr/bin/env bash
# Installs the official MCP conformance suite, pinned by
# scripts/conformance/package-lock.json, into a cache folder shared by every
# work tree on the machine:
#   <cache>/node_modules/@modelcontextprotocol/conformance
# scripts/conformance.sh runs it with the gateway's Node.js runtime. Quick
# when everything is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/../pinned_install.sh" "$here" "${KELO_CONFORMANCE_CACHE:-${HOME:-/tmp}/.cache/kelo-mcp-conformance}" \
  "MCP conformance suite" "@modelcontextprotocol/conformance"
