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
passed=0
failed=0
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
for preset in "${presets[@]}"; do
  echo
  echo "== preset $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo
  echo "== preset $preset: tests"
  status=0
  ctest --preset "$preset" -j "$jobs" | tee "$summary" || status=$?
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$summary" | tail -n1 || true)
  if [ -n "$line" ]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  if [ "$status" != 0 ]; then
    echo "tests: $passed passed, $failed failed"
    exit "$status"
  fi
done

fuzz_seconds=${NUVRO_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" != 0 ]; then
  echo
  echo "== fuzzing, ${fuzz_seconds}s per target"
  bash tools/fuzz/run-all.sh "$fuzz_seconds"
fi

echo
echo "tests: $passed passed, $failed failed"
