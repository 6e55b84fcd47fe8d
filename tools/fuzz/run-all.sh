#!/usr/bin/env bash
# Runs every fuzz target for a short while each (CI gives each 30 s).
#   tools/fuzz/run-all.sh [seconds-per-target]
set -euo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"
seconds="${1:-30}"
bash "$here/run-xpc-fuzz.sh" "$seconds"
bash "$here/run-manifest-fuzz.sh" "$seconds"
