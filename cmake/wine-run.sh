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
# Wine's server leaves 3 s after its last program ends, and a program that
# starts just as it leaves dies at once ("wine client error: recvmsg:
# Connection reset by peer"); on a loaded machine the gap between two tests
# can be that long. Started here it stays a minute after the last program,
# so a run's programs always find it up. (Already running: nothing happens.)
wineserver -p 60 >/dev/null 2>&1 || true
# The first program of a server starts Wine's own services (services.exe,
# winedevice, plugplay, rpcss), and they inherit that program's standard
# error and live as long as the server. Run by CMake or CTest, whose output
# pipes were then held open for a minute after the test ended (a test or a
# test discovery "hung" until its time-out), so a throw-away program starts
# them first with nothing of ours. About 0.1 s when they already run.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
exec wine "$program" "$@"
