#!/usr/bin/env bash
# Fuzzes the XPC message reader (packet assembler and decoder) with libFuzzer for a short while.
#   tools/fuzz/run-xpc-fuzz.sh [seconds]     (default 30)
# Builds with clang in build/fuzz-xpc (override with NUVRO_FUZZ_BUILD_DIR), seeds the corpus with
# valid messages of every type (as bodies and as packets), and fails when any input crashes the
# reader, leaks a descriptor or breaks the round trip.
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${NUVRO_FUZZ_BUILD_DIR:-$root/build/fuzz-xpc}"
jobs="${NUVRO_FUZZ_JOBS:-3}"

command -v clang++ >/dev/null || { echo "run-xpc-fuzz: clang++ is needed (libFuzzer)" >&2; exit 2; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNUVRO_FUZZ=ON >/dev/null
cmake --build "$build" --target xpc_decoder_fuzz xpc_fuzz_seeds -j "$jobs"

corpus="$(mktemp -d "${TMPDIR:-/tmp}/nv-xpc-corpus.XXXXXX")"
trap 'rm -rf "$corpus"' EXIT
"$build/Tests/Platform/Xpc/xpc_fuzz_seeds" "$corpus"

# Inputs up to a few packets long; the seeds include a message of three packets.
"$build/Tests/Platform/Xpc/xpc_decoder_fuzz" -max_total_time="$seconds" -max_len=200000 \
  -print_final_stats=1 "$corpus"
