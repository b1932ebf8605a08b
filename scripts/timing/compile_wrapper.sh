#!/usr/bin/env bash
# Compiler and linker launcher of the CI trees: runs the command (through
# ccache when it is there) and appends its processor seconds, peak memory in
# KiB and output file to the stats file named first. scripts/timing/report.py
# reads it.
stats_file="$1"; shift
out="?" prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out="$a"
  prev="$a"
done
launcher=()
case "$*" in *" -c "*) command -v ccache >/dev/null && launcher=(ccache) ;; esac
one="$(mktemp)"
/usr/bin/time -q -f '%U %S %M' -o "$one" "${launcher[@]}" "$@"
rc=$?
if read -r user sys kib < "$one" 2>/dev/null; then
  awk -v u="$user" -v s="$sys" -v k="$kib" -v o="$out" 'BEGIN { printf "%.2f %d %s\n", u + s, k, o }' >> "$stats_file"
fi
rm -f "$one"
exit $rc
