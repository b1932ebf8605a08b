#!/usr/bin/env bash
# Installs what is missing, builds and starts Kelo.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
exec "${KELO_BUILD_DIR:-$here/build}/kelo"
