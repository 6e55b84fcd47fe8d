#!/usr/bin/env bash
# Lines a live recording of the looping noisy speech up with the clean speech: 10 ms energy
# envelopes, the lap offset with the best correlation (skipping the first second, before capture
# ran), then one lap from there. nuvro-sisdr --max-lag refines what is left.
#
#   tools/demo/align-to-speech.sh SPEECH.wav RECORDING.wav OUT.wav
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 SPEECH.wav RECORDING.wav OUT.wav" >&2; exit 2; }
speech=$1
recording=$2
out=$3
frames=$(soxi -s "$speech")
envelope() { sox -V1 "$1" -t dat - | awk 'NR > 2 { s += $2 * $2; if (++n == 480) { print s; s = 0; n = 0 } }'; }
speech_env=$(mktemp)
recording_env=$(mktemp)
trap 'rm -f "$speech_env" "$recording_env"' EXIT
envelope "$speech" >"$speech_env"
envelope "$recording" >"$recording_env"
start=$(awk -v skip=100 '
  NR == FNR { ref[p++] = $1; next }
  { rec[r++] = $1 }
  END {
    best = -1; lag0 = 0
    for (lag = 0; lag < p; lag++) {
      c = 0; e = 0
      for (i = 0; i < p && skip + i < r; i++) { x = rec[skip + i]; c += x * ref[(i + lag) % p]; e += x * x }
      if (e > 0 && c / sqrt(e) > best) { best = c / sqrt(e); lag0 = lag }
    }
    print (skip + (p - lag0) % p) * 480
  }' "$speech_env" "$recording_env")
sox -V1 "$recording" "$out" trim "${start}s" "${frames}s"
