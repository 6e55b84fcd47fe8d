#!/usr/bin/env bash
# Fuzzes the XPC message reader (packet assembler and decoder) with libFuzzer for a short while.
#   tools/fuzz/run-xpc-fuzz.sh [seconds]     (default 30)
# Builds with clang in build/fuzz (override with NUVRO_FUZZ_BUILD_DIR), seeds the corpus with
# valid messages of every type (as bodies and as packets), and fails when any input crashes the
# reader, leaks a descriptor or breaks the round trip.
seconds="${1:-30}"
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-lib.sh"
fuzz_build xpc_decoder_fuzz xpc_fuzz_seeds
fuzz_corpus xpc
"$build/Tests/Platform/Xpc/xpc_fuzz_seeds" "$corpus"

# Inputs up to a few packets long; the seeds include a message of three packets.
"$build/Tests/Platform/Xpc/xpc_decoder_fuzz" -max_total_time="$seconds" -max_len=200000 \
  -print_final_stats=1 "$corpus"
