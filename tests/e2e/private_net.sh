#!/usr/bin/env bash
# Runs a command in a private network namespace with its loopback up, or
# fails (status 125) where the machine allows none (no unprivileged user
# namespaces, no `unshare` or `ip`), or where KELO_E2E_SHARED_NET is set.
#   private_net.sh <command> [arguments...]
set -euo pipefail
[ -z "${KELO_E2E_SHARED_NET:-}" ] || exit 125
export PATH="$PATH:/usr/sbin:/sbin"
command -v unshare >/dev/null && command -v ip >/dev/null || exit 125
unshare --user --map-root-user --net true 2>/dev/null || exit 125
exec unshare --user --map-root-user --net bash -c 'ip link set lo up && exec "$@"' private_net "$@"
