#!/usr/bin/env bash
# The end-to-end demo: synthetic speech (espeak-ng) at 48 kHz, mixed with noise by
# nuvro-noise-mix, cleaned by nuvro-denoise with the built-in model, and judged by SI-SDR
# against the clean speech.
#
#   tools/demo/run-demo.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR is a configured build tree (the needed targets are built if they are not yet);
# WORK_DIR (default BUILD_DIR/demo) receives speech.wav, noisy.wav and cleaned.wav.
# Environment: DEMO_SNR (default 5 dB), DEMO_NOISE (default pink,hum), DEMO_SEED (default 7);
# DEMO_SKIP_BUILD=1 uses the build tree as it is (the test that runs this script sets it).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
work=${2:-$build/demo}
snr=${DEMO_SNR:-5}
noise=${DEMO_NOISE:-pink,hum}
seed=${DEMO_SEED:-7}
text="Nuvro removes background noise from your microphone in real time. \
The quick brown fox jumps over the lazy dog, while the fan keeps humming in the corner. \
Every word should stay clear, and the noise between the words should fade away."

for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "run-demo: $tool is missing (tools/bootstrap.sh installs it)" >&2; exit 1; }
done

if [ "${DEMO_SKIP_BUILD:-0}" != 1 ]; then
  cmake --build "$build" --target nuvro-denoise nuvro-noise-mix nuvro-sisdr nuvro_default_model >/dev/null
fi
bin_denoise=$build/tools/denoise/nuvro-denoise
bin_mix=$build/tools/demo/nuvro-noise-mix
bin_sisdr=$build/tools/demo/nuvro-sisdr

mkdir -p "$work"
espeak-ng -v en-us -s 150 -w "$work/speech-raw.wav" "$text"
if [ "$(soxi -r "$work/speech-raw.wav")" != 48000 ] || [ "$(soxi -c "$work/speech-raw.wav")" != 1 ]; then
  sox "$work/speech-raw.wav" -c 1 -r 48000 "$work/speech.wav"
else
  cp "$work/speech-raw.wav" "$work/speech.wav"
fi
rm -f "$work/speech-raw.wav"

"$bin_mix" --snr "$snr" --noise "$noise" --seed "$seed" "$work/speech.wav" "$work/noisy.wav"
# A build-tree tool has no bundle: the built-in model's roots are named.
NUVRO_MANIFEST_ROOT="$build/Resources/Manifests/DPDFNet" NUVRO_MODEL_ROOT="$build/Resources/Models" \
  "$bin_denoise" "$work/noisy.wav" "$work/cleaned.wav"

echo "noisy   ($noise at $snr dB): $("$bin_sisdr" "$work/speech.wav" "$work/noisy.wav")"
echo "cleaned (built-in model):     $("$bin_sisdr" "$work/speech.wav" "$work/cleaned.wav")"
echo "files in $work"
