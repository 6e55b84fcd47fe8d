# Sourced by the fuzz scripts: one clang build tree for every libFuzzer target
# (build/fuzz, or NUVRO_FUZZ_BUILD_DIR) and a temporary corpus folder removed on exit.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${NUVRO_FUZZ_BUILD_DIR:-$root/build/fuzz}"
jobs="${NUVRO_FUZZ_JOBS:-$(nproc)}"

# fuzz_build TARGET...: configures the clang tree once and builds the named targets.
fuzz_build() {
  command -v clang++ >/dev/null || { echo "fuzz: clang++ is needed for libFuzzer (tools/bootstrap.sh installs it)" >&2; exit 2; }
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNUVRO_FUZZ=ON >/dev/null
  cmake --build "$build" --target "$@" -j "$jobs"
}

# fuzz_corpus NAME: sets $corpus to a fresh folder that is removed when the script exits.
fuzz_corpus() {
  corpus="$(mktemp -d "${TMPDIR:-/tmp}/nv-$1-corpus.XXXXXX")"
  trap 'rm -rf "$corpus"' EXIT
}
