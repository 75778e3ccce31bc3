#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, after replaying
# the kept crash inputs and seeds in fuzz/corpus/<target>/ as regressions.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-5}
root="$(cd "$(dirname "$0")/.." && pwd)"
status=0
shopt -s nullglob
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name FAILED; crash inputs in $work"
    tail -40 "$work/log"
    status=1
  else
    tail -1 "$work/log"
    rm -rf "$work"
  fi
done
exit $status
