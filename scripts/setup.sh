#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Kelo.
# Idempotent: when every package is present it only checks and returns.
#   setup.sh            everything
#   setup.sh --system   the system packages alone (what the build needs first)
#   setup.sh --peers    the npm packages alone: the front-end's, the end-to-end
#                       test's, the gateway and the test servers (the full run
#                       installs them while it compiles)
set -euo pipefail
mode="${1:-all}"
case "$mode" in all|--system|--peers) ;; *) echo "usage: setup.sh [--system|--peers]" >&2; exit 2 ;; esac

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev librapidcheck-dev
  libboost1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev
  libspdlog-dev libfmt-dev libre2-dev libarchive-dev
  libbrotli-dev brotli libhowardhinnant-date-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libxtst-dev libxrandr-dev libpng-dev
  xvfb xauth webkit2gtk-driver xdotool sqlite3 iproute2
  nodejs
  # The agent's browser in the real-gateway tests (users bring their own).
  chromium
)

system_packages() {
  missing=()
  for p in "${APT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done

  if [ ${#missing[@]} -gt 0 ]; then
    echo "[setup] installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "[setup] system packages present"
  fi

  # npm ships with the machine's Node.js; Debian's npm conflicts with it.
  command -v npm >/dev/null || { echo "[setup] npm is missing: install Node.js 20 with npm" >&2; exit 1; }
}

[ "$mode" != "--peers" ] && system_packages
[ "$mode" = "--system" ] && exit 0

# The front-end's packages and the end-to-end test's WebDriver client.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for folder in "$here/frontend" "$here/tests/e2e"; do
  [ -f "$folder/package-lock.json" ] && bash "$here/scripts/npm_install.sh" "$folder"
done

# The outside agent gateway and its Node.js runtime, pinned by a lock file.
bash "$here/scripts/gateway/install.sh"

# The reference MCP server the MCP client is tested against, pinned by a lock file.
bash "$here/scripts/mcp_server/install.sh"

# The official MCP conformance suite CI runs against the provider road, pinned by a lock file.
bash "$here/scripts/conformance/install.sh"
