#!/usr/bin/env bash
# Fuzzes the model-manifest reader (and the preflight) with libFuzzer for a short while.
#   tools/fuzz/run-manifest-fuzz.sh [seconds]     (default 30)
# Builds with clang in build/fuzz (override with NUVRO_FUZZ_BUILD_DIR), seeds the corpus
# with valid manifests, and fails when any input crashes the reader or breaks its promises.
seconds="${1:-30}"
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-lib.sh"
fuzz_build manifest_fuzzer
fuzz_corpus manifest
for bins in 161 481; do
  if [ "$bins" = 161 ]; then rate=16000; fft=320; hop=160; else rate=48000; fft=960; hop=480; fi
  cat >"$corpus/seed-$bins.json" <<JSON
{
  "schema_version": 1,
  "id": "seed-$bins",
  "display_name": "Seed $bins",
  "tier": "balanced",
  "runtime": "onnx",
  "execution_provider": "cpu",
  "window": "vorbis",
  "onnx_path": "m.onnx",
  "checksum_sha256": "5d41402abc4b2a76b9719d911017c592ae1d6a4e1b0f1b3f7f6a3c1d0e5b9a21",
  "sample_rate_hz": $rate,
  "channels": 1,
  "n_fft": $fft,
  "hop": $hop,
  "input_0_spec": {"shape": [1, 1, $bins, 2]},
  "output_0_spec": {"shape": [1, 1, $bins, 2]},
  "lookahead_frames": 2
}
JSON
done

"$build/Tests/Engine/Fixtures/manifest_fuzzer" -max_total_time="$seconds" -max_len=4200 \
  -print_final_stats=1 "$corpus"
