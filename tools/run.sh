#!/usr/bin/env bash
# Sets everything up and runs the main job: installs what the project needs, builds it, makes a
# noisy speech recording, cleans it with the built-in model, and prints how much cleaner it got.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo
echo "== offline denoise demo"
bash tools/demo/run-demo.sh build/default
