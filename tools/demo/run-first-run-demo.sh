#!/usr/bin/env bash
# A user's first run from a bare system. In a fresh temporary system root holding only the
# platform stand-ins (service manager, audio server with a microphone "Noisy Speech Mic" that
# plays the speech+noise mix of run-demo.sh, authorization service whose agent approves,
# microphone permission service whose agent allows, the system tools) and Nuvro.app under
# /Applications, nuvro-app starts as the console user and a scripted user walks its wizard:
# the crash-report question, the install of the system components through nuvro-helper with the
# administrator's approval, microphone permission, "Noisy Speech Mic" picked and the strength
# set, the audio test with an A/B take recorded and played, "Finish setup". Then a call
# application records "Nuvro Microphone" while the popover shows Active, everything stops, and
# the demo prints the steps, the daemon's states, the SI-SDR of the noisy input and of what the
# call application heard against the clean speech, and the pictures it saved.
#
#   tools/demo/run-first-run-demo.sh BUILD_DIR [WORK_DIR]
#
# The walk is the first-run system test (Tests/App/Onboarding/first_run_system_test.cpp), which
# builds and removes the system root. The app draws on $DISPLAY when that display answers,
# else on an Xvfb of xvfb-run. Run as root (tools/bootstrap.sh makes the console account).
# WORK_DIR (default BUILD_DIR/first-run-demo) receives speech.wav, noisy.wav, live.wav,
# live-cleaned.wav, the pictures in screenshots/, walk.log, launchd.log and nuvro-daemon.err.log.
# DEMO_SKIP_BUILD=1 uses the build tree as it is.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2
  exit 2
fi
[ "$(id -u)" = 0 ] || { echo "run-first-run-demo: run as root" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/first-run-demo}
walk=$build/Tests/App/Onboarding/app_onboarding_first_run_test
sisdr=$build/tools/demo/nuvro-sisdr

if [ "${DEMO_SKIP_BUILD:-0}" != 1 ]; then
  cmake --build "$build" --target app_onboarding_first_run_test nuvro-denoise nuvro-noise-mix \
    nuvro-sisdr nuvro_default_model >/dev/null
fi

# The speech and the noisy mix (and the offline result, for comparison).
rm -rf "$work"
mkdir -p "$work"
DEMO_SKIP_BUILD=1 "$here/run-demo.sh" "$build" "$work" | sed 's/^/offline: /'
frames=$(soxi -s "$work/speech.wav")
seconds=$(awk -v f="$frames" 'BEGIN { printf "%.2f", 2 * f / 48000 + 2 }')

export NUVRO_FIRST_RUN_MIC_WAV=$work/noisy.wav NUVRO_FIRST_RUN_OUT=$work
export NUVRO_FIRST_RUN_RECORD_SECONDS=$seconds
run_walk() { "$walk" --gtest_brief=1 >"$work/test.log" 2>&1; }
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "display:       $DISPLAY"
  # The console user may draw on this display while the walk runs.
  user=${NUVRO_TEST_USER:-nuvrotest}
  xhost "+si:localuser:$user" >/dev/null
  status=0
  NUVRO_APP_DISPLAY=$DISPLAY run_walk || status=$?
  xhost "-si:localuser:$user" >/dev/null
else
  echo "display:       Xvfb (xvfb-run)"
  status=0
  xvfb-run -a -s "-ac -nolisten tcp -screen 0 1280x800x24" \
    bash -c "NUVRO_APP_DISPLAY=\$DISPLAY \"$walk\" --gtest_brief=1" >"$work/test.log" 2>&1 ||
    status=$?
fi
if [ "$status" != 0 ]; then
  echo "run-first-run-demo: the walk failed; see $work/test.log and $work/walk.log" >&2
  tail -40 "$work/test.log" >&2
  exit 1
fi

echo "steps:"
grep -E '^(wizard|popover) ' "$work/walk.log" | sed 's/^/  /'
echo "daemon states: $(grep -o 'nuvro-daemon: [A-Za-z-]* -> [A-Za-z-]*' "$work/nuvro-daemon.err.log" |
  sed 's/nuvro-daemon: //' | paste -sd ';' | sed 's/;/, /g')"
echo "daemon exit:   $(grep -o 'com.nuvro.daemon exited ([^)]*)' "$work/launchd.log" | tail -1)"
"$here/align-to-speech.sh" "$work/speech.wav" "$work/live.wav" "$work/live-cleaned.wav"
echo "noisy input:   $("$sisdr" "$work/speech.wav" "$work/noisy.wav")"
echo "call heard:    $("$sisdr" --max-lag 100 "$work/speech.wav" "$work/live-cleaned.wav")"
echo "screenshots:"
for kind in wizard popover; do ls -1v "$work"/screenshots/$kind-*.png; done | sed 's/^/  /'
echo "files in $work"
