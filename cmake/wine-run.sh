#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix beside the build
# (WINEPREFIX=<build folder>/wine, made once with wineboot -i), quietly and
# without a display. The build folder is the one holding the program, found
# by walking up to its CMakeCache.txt; KSS_WINEPREFIX overrides.
set -euo pipefail

program="$1"
shift
if [ -z "${KSS_WINEPREFIX:-}" ]; then
  dir="$(cd "$(dirname "$program")" && pwd)"
  while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir="$(dirname "$dir")"; done
  [ -f "$dir/CMakeCache.txt" ] || dir="$(cd "$(dirname "$program")" && pwd)"
  KSS_WINEPREFIX="$dir/wine"
fi
export WINEPREFIX="$KSS_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"   # no Mono or Gecko prompts
unset DISPLAY WAYLAND_DISPLAY

# Made once per build folder; tests running side by side wait for the first.
if [ ! -f "$WINEPREFIX/.kss-ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.kss-ready" ]; then
      wineboot -i >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.kss-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$program" "$@"
