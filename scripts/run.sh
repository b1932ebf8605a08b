#!/usr/bin/env bash
# Installs what is missing, builds what it runs (kelo and the local cloud
# stand-in, no tests or benchmarks: scripts/test.sh is the full run) and
# starts Kelo, saying at each step what it does. Registers Kelo as the
# handler of kelo:// links for this user, and starts it under a virtual X
# display (Xvfb) when there is no display to show the window on.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS=0
echo "[run] 1/3 set-up: checking what is installed (a first run installs the system packages, the front-end's npm" \
  "packages and the agent gateway with its Node.js runtime, which takes some minutes)"
bash "$here/scripts/setup.sh"
echo "[run] set-up done after ${SECONDS}s"
echo "[run] 2/3 build: kelo and the cloud stand-in into ${KELO_BUILD_DIR:-$here/build}/ (a first build compiles" \
  "for some minutes; ninja counts the steps)"
KELO_BUILD_TARGETS="kelo kelo_cloud_standin" bash "$here/scripts/build.sh"
echo "[run] build done after ${SECONDS}s"
bin="${KELO_BUILD_DIR:-$here/build}/kelo"

# The desktop entry that opens kelo:// links with this build.
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
exec_line="\"$(printf '%s' "$bin" | sed -e 's/[\\"`$]/\\\\&/g')\""
sed -e "s|@EXEC@|$(printf '%s' "$exec_line" | sed -e 's/[|&\\]/\\&/g')|" "$here/resources/linux/kelo.desktop.in" > "$apps/kelo.desktop"
if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" >/dev/null 2>&1 || true; fi
if command -v xdg-mime >/dev/null; then xdg-mime default kelo.desktop x-scheme-handler/kelo >/dev/null 2>&1 || true; fi
echo "[run] installed $apps/kelo.desktop for kelo:// links"

# Without a cloud address of the user's own, a local stand-in for the cloud
# service answers on loopback (accounts and listings in its own folder), and
# ends with Kelo.
standin_pid=""
if [ -z "${KELO_CLOUD_URL:-}" ]; then
  standin="${KELO_BUILD_DIR:-$here/build}/tools/cloud_standin/kelo_cloud_standin"
  folder="${KELO_CLOUD_STANDIN_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/kelo-cloud-standin}"
  port="${KELO_CLOUD_STANDIN_PORT:-18800}"
  mkdir -p "$folder"
  "$standin" --folder "$folder" --port "$port" > "$folder/standin.log" 2>&1 &
  standin_pid=$!
  trap '[ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true' EXIT
  export KELO_CLOUD_URL="http://127.0.0.1:$port"
  echo "[run] local cloud stand-in at $KELO_CLOUD_URL (data in $folder); set KELO_CLOUD_URL to use a real service"
fi

# Kelo logs to a file of the UTC day; its start-up lines are shown here too,
# so that a first start (the agent gateways' first launch takes a minute or
# more) is seen to move, and a failed one says why.
if [ -n "${XDG_DATA_HOME:-}" ] && [ "${XDG_DATA_HOME#/}" != "$XDG_DATA_HOME" ]; then
  log_dir="$XDG_DATA_HOME/kelo/logs"
else
  log_dir="$HOME/.local/share/kelo/logs"
fi
log_file="$log_dir/kelo.log.$(date -u +%F)"
echo "[run] 3/3 starting Kelo (log: $log_file); the first start brings up the agent gateways, which can take a" \
  "few minutes on a busy machine"
mkdir -p "$log_dir"
tail -F -n 0 "$log_file" 2>/dev/null > >(grep --line-buffered -E '\[Setup\]|OpenClaw gateway' |
  sed -u -E 's/^[^ ]+ +/[run] kelo: /') &
tail_pid=$!
trap '[ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null; kill "$tail_pid" 2>/dev/null || true' EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display found: starting Kelo under Xvfb, a virtual X display (the window is not visible)"
  xvfb-run -a -s "-screen 0 1600x1000x24" "$bin" "$@"
  exit $?
fi
"$bin" "$@"
