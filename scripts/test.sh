#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: the debug
# build, then the AddressSanitizer+UBSan and ThreadSanitizer builds, then
# each fuzz target for a few seconds. KSS_TEST_PRESETS limits the presets
# (e.g. KSS_TEST_PRESETS="debug"). Run it as root, as CI does: the
# hostile-user cases (label "hostile") need root and skip, saying so, without.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

presets=${KSS_TEST_PRESETS:-"debug asan-ubsan tsan fuzz"}
jobs=$(nproc)
failed=0

for preset in $presets; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = "fuzz" ]; then
    scripts/fuzz.sh build/fuzz "${KSS_FUZZ_SECONDS:-5}" || failed=1
  else
    # The sanitizers want their reports to fail the run.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    # Passing tests are not listed; failures keep their output.
    set +e
    # One run: a test that fails once has failed.
    ctest --preset "$preset" -j "$jobs" 2>&1 | grep -v -E '^ +Start |Passed +[0-9.]+ sec$'
    status=${PIPESTATUS[0]}
    set -e
    [ "$status" -eq 0 ] || failed=1
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "Some tests failed."
  exit 1
fi
echo "All test presets passed: $presets"
