#!/usr/bin/env bash
# Runs every test: sets the machine up (tools/bootstrap.sh), then builds and runs the test suite
# under each preset given (default: the optimised build and the address/undefined sanitizers).
#   tools/test.sh                 # default and asan
#   tools/test.sh default tsan    # any presets of CMakePresets.json
# Afterwards every fuzz target runs for NUVRO_FUZZ_SECONDS (default 30; 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan)

bash tools/bootstrap.sh

jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo
  echo "== preset $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo
  echo "== preset $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done

fuzz_seconds=${NUVRO_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" != 0 ]; then
  echo
  echo "== fuzzing, ${fuzz_seconds}s per target"
  bash tools/fuzz/run-all.sh "$fuzz_seconds"
fi
