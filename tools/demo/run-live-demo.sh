#!/usr/bin/env bash
# The live demo: the whole system in a temporary system root. The service manager starts the
# broker and, for the console user, nuvro-daemon; the audio server loads the Nuvro driver and a
# microphone that plays the speech+noise mix of run-demo.sh; a call application records "Nuvro
# Microphone"; then the stack is stopped cleanly. Prints the daemon's states and the SI-SDR of
# what the call application heard against the clean speech.
#
#   tools/demo/run-live-demo.sh BUILD_DIR [WORK_DIR]
#
# Run as root (the broker, the service manager and the audio server are root's, the daemon runs
# as the console user NUVRO_TEST_USER, default "nuvrotest"; tools/bootstrap.sh makes the
# accounts). WORK_DIR (default BUILD_DIR/live-demo) receives speech.wav, noisy.wav, cleaned.wav
# (offline), live.wav (as recorded) and live-cleaned.wav (aligned with the speech).
# DEMO_SKIP_BUILD=1 uses the build tree as it is.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2
  exit 2
fi
[ "$(id -u)" = 0 ] || { echo "run-live-demo: run as root" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/live-demo}
user=${NUVRO_TEST_USER:-nuvrotest}
id "$user" >/dev/null 2>&1 || { echo "run-live-demo: no account $user (tools/bootstrap.sh)" >&2; exit 1; }
id _coreaudiod >/dev/null 2>&1 || { echo "run-live-demo: no _coreaudiod account (tools/bootstrap.sh)" >&2; exit 1; }

if [ "${DEMO_SKIP_BUILD:-0}" != 1 ]; then
  cmake --build "$build" --target nuvro-broker nuvro-daemon nuvro-launchd launchctl NuvroDriver \
    nuvro-coreaudiod nuvro-audio-record nuvro-codesign nuvro-denoise nuvro-noise-mix nuvro-sisdr \
    nuvro_default_model >/dev/null
fi
record=$build/tools/audio/nuvro-audio-record
sisdr=$build/tools/demo/nuvro-sisdr

# The speech, the noisy mix and the offline result.
mkdir -p "$work"
DEMO_SKIP_BUILD=1 "$here/run-demo.sh" "$build" "$work" | sed 's/^/offline: /'

. "$here/live-stack.sh"
trap live_stack_stop EXIT
live_stack_start "$build" "$work/noisy.wav" "$work" || exit 1
daemon_log=$live_stack_daemon_log

# The call application: two laps of the speech and a little more.
frames=$(soxi -s "$work/speech.wav")
seconds=$(awk -v f="$frames" 'BEGIN { printf "%.2f", 2 * f / 48000 + 2 }')
"$record" -d com.nuvro.device.mic -s "$seconds" -o "$work/live.wav" >/dev/null

# Stop everything: the audio server, then the service manager, which ends the daemon (SIGTERM)
# and the broker.
kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
kill -TERM "$launchd_pid"; wait "$launchd_pid" || true; launchd_pid=""
cp "$daemon_log" "$work/nuvro-daemon.err.log"
live_stack_stop

# Line the recording up with the speech.
"$here/align-to-speech.sh" "$work/speech.wav" "$work/live.wav" "$work/live-cleaned.wav"

echo "daemon states: $(grep -o 'nuvro-daemon: [A-Za-z-]* -> [A-Za-z-]*' "$work/nuvro-daemon.err.log" |
  sed 's/nuvro-daemon: //' | paste -sd ';' | sed 's/;/, /g')"
echo "daemon exit:   $(grep -o 'com.nuvro.daemon exited ([^)]*)' "$work/launchd.log" | tail -1)"
echo "noisy input:   $("$sisdr" "$work/speech.wav" "$work/noisy.wav")"
echo "live cleaned:  $("$sisdr" --max-lag 100 "$work/speech.wav" "$work/live-cleaned.wav")"
echo "files in $work"
