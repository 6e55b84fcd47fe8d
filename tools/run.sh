#!/usr/bin/env bash
# Sets everything up and runs the main job: installs what the project needs, builds it, and
# shows what it does today.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo
echo "Nuvro $(sed -n 's/#define NUVRO_VERSION "\(.*\)"/\1/p' build/default/generated/nuvro_version.h) is built in build/default."
