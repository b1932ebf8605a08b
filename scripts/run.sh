#!/usr/bin/env bash
# Installs what is missing, builds and starts Kelo. Registers Kelo as the
# handler of kelo:// links for this user, and starts it under a virtual X
# display (Xvfb) when there is no display to show the window on.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
bin="${KELO_BUILD_DIR:-$here/build}/kelo"

# The desktop entry that opens kelo:// links with this build.
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
exec_line="\"$(printf '%s' "$bin" | sed -e 's/[\\"`$]/\\\\&/g')\""
sed -e "s|@EXEC@|$(printf '%s' "$exec_line" | sed -e 's/[|&\\]/\\&/g')|" "$here/resources/linux/kelo.desktop.in" > "$apps/kelo.desktop"
if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" >/dev/null 2>&1 || true; fi
if command -v xdg-mime >/dev/null; then xdg-mime default kelo.desktop x-scheme-handler/kelo >/dev/null 2>&1 || true; fi
echo "[run] installed $apps/kelo.desktop for kelo:// links"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display found: starting Kelo under Xvfb, a virtual X display (the window is not visible)"
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$bin" "$@"
fi
exec "$bin" "$@"
