#!/usr/bin/env bash
# Every benchmark of the real-time path, one table each:
#   1. the hop as the DSP thread pays for it (Bench/Engine/engine_paced_hop_bench);
#   2. end to end as a call hears it, through the live stack, on an idle machine and with the
#      other cores loaded at normal and at the audio threads' real-time priority
#      (Bench/EndToEnd/end_to_end_bench);
#   3. idle cost: the CPU each process of the stack uses with no client of "Nuvro Microphone";
#   4. the same with a client, during the quiet end-to-end run.
#
#   tools/bench/run-all.sh [--long] [BUILD_DIR]
#
# Default: 30 s end-to-end runs and a 60 s idle figure (NUVRO_BENCH_SECONDS and
# NUVRO_BENCH_IDLE_SECONDS change them, NUVRO_BENCH_LOADS picks rows among "none normal realtime"). --long: the end-to-end runs last ten
# minutes each (the drift figure). Run as root (the live stack is root's; tools/bootstrap.sh
# makes the accounts). Benchmarks print figures; only the paced hop's allocator-call guard can fail.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
seconds=${NUVRO_BENCH_SECONDS:-30}
idle_seconds=${NUVRO_BENCH_IDLE_SECONDS:-60}
if [ "${1:-}" = --long ]; then
  seconds=600
  shift
fi
build=$(cd "${1:-$repo/build/default}" && pwd)
[ "$(id -u)" = 0 ] || { echo "run-all: run as root" >&2; exit 1; }

cmake --build "$build" --target engine_paced_hop_bench end_to_end_bench nuvro-broker nuvro-daemon \
  nuvro-launchd launchctl NuvroDriver nuvro-coreaudiod nuvro-codesign nuvro-denoise \
  nuvro-noise-mix nuvro_default_model >/dev/null

work=$(mktemp -d /tmp/nuvro-bench.XXXXXX)
. "$repo/tools/demo/live-stack.sh"
finish() {
  live_stack_stop
  rm -rf "$work"
}
trap finish EXIT

# The tools find the built-in model the way the daemon's bundle holds it, from the build tree.
cd "$build"
status=0
echo "== 1. one hop of the built-in model on the DSP thread"
"$build/Bench/Engine/engine_paced_hop_bench" || status=1

# The microphone plays the demo's speech in noise: the model keeps the speech, so the cleaned
# output still lines up with the microphone.
DEMO_SKIP_BUILD=1 "$repo/tools/demo/run-demo.sh" "$build" "$work" >/dev/null
live_stack_start "$build" "$work/noisy.wav" "$work"

# Idle first, before any client has opened "Nuvro Microphone".
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
stack_pids() {
  echo "$launchd_pid" "$server_pid"
  for s in /proc/[0-9]*/stat; do
    awk -v p="$launchd_pid" '$4 == p { print $1 }' "$s" 2>/dev/null
  done
}
sleep 2
pids=$(stack_pids | tr '\n' ' ')
declare -A before
for p in $pids; do before[$p]=$(cpu_ticks "$p"); done
sleep "$idle_seconds"
hz=$(getconf CLK_TCK)
idle_table="| process              | CPU over ${idle_seconds} s |
|----------------------|--------------|"
for p in $pids; do
  name=$(cat "/proc/$p/comm" 2>/dev/null || echo "?")
  used=$(( $(cpu_ticks "$p") - ${before[$p]} ))
  idle_table+=$'\n'$(awk -v n="$name" -v u="$used" -v hz="$hz" -v s="$idle_seconds" \
    'BEGIN { printf "| %-20s | %10.3f %% |", n, 100 * u / hz / s }')
done

echo
echo "== 2. microphone to \"Nuvro Microphone\", ${seconds} s per row"
echo "| load                   |     run   | delay ms |  p99 ms  | drift ms | model ms | system ms | holes/10k| steps/10k| windows |"
echo "|------------------------|-----------|----------|----------|----------|----------|-----------|----------|----------|---------|"
client_table="| process              | CPU with a client, quiet |
|----------------------|--------------------------|"
for load in ${NUVRO_BENCH_LOADS:-none normal realtime}; do
  declare -A during=()
  pids=$(stack_pids | tr '\n' ' ')
  for p in $pids; do during[$p]=$(cpu_ticks "$p"); done
  started=$(date +%s.%N)
  "$build/Bench/EndToEnd/end_to_end_bench" --mic wavmic --nuvro com.nuvro.device.mic \
    --seconds "$seconds" --load "$load" || status=1
  if [ "$load" = none ]; then
    # The bench's run (its two seconds of settling included): what each process costs with a
    # client of "Nuvro Microphone" on a quiet machine.
    took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    for p in $pids; do
      [ -n "${during[$p]:-}" ] || continue
      name=$(cat "/proc/$p/comm" 2>/dev/null || echo "?")
      used=$(( $(cpu_ticks "$p") - ${during[$p]} ))
      client_table+=$'\n'$(awk -v n="$name" -v u="$used" -v hz="$hz" -v s="$took" \
        'BEGIN { printf "| %-20s | %22.3f %% |", n, 100 * u / hz / s }')
    done
  fi
done

echo
echo "== 3. idle: no client of \"Nuvro Microphone\""
echo "$idle_table"
echo
echo "== 4. with a client of \"Nuvro Microphone\" (the quiet end-to-end run)"
echo "$client_table"
exit $status
