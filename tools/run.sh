#!/usr/bin/env bash
# Sets everything up and runs the main job: installs what the project needs, builds it, then shows
# a user's first run from a bare system. In a fresh temporary system root holding only the
# platform stand-ins and Nuvro.app, nuvro-app starts as the console user (on $DISPLAY when it
# answers, else under Xvfb) and a scripted user walks its wizard: the crash-report question, the
# install through the helper with the administrator's approval, microphone permission, the noisy
# speech microphone picked, the strength set, an audio test with an A/B take played, finish. A call
# application then records "Nuvro Microphone" while the popover shows Active; the demo prints the
# steps, the daemon's states and the SI-SDR of the noisy input and of what the call heard, and
# lists the pictures of every step. Run as root.
#
#   tools/run.sh          the first run (files in build/default/first-run-demo)
#   tools/run.sh --live   the live demo without the app (files in build/default/live-demo)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=first-run
case "${1:-}" in
  "") ;;
  --live) mode=live ;;
  *) echo "usage: $0 [--live]" >&2; exit 2 ;;
esac

bash tools/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo
if [ "$mode" = live ]; then
  echo "== live demo"
  DEMO_SKIP_BUILD=1 bash tools/demo/run-live-demo.sh build/default
else
  echo "== first run"
  DEMO_SKIP_BUILD=1 bash tools/demo/run-first-run-demo.sh build/default
fi
