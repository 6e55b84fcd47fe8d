#!/usr/bin/env bash
# Sets everything up and runs the main job: installs what the project needs, builds it, makes a
# noisy speech recording, then starts the whole system in a temporary system root with that
# recording as the microphone, records "Nuvro Microphone" as a call application would, stops the
# system cleanly and prints what happened and how much cleaner the audio got. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo
echo "== live demo"
DEMO_SKIP_BUILD=1 bash tools/demo/run-live-demo.sh build/default
