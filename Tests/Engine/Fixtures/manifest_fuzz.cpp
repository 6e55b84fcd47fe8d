/*
 * Runs one input through the manifest parser and, when a model root is given, through the
 * preflight, aborting at the first broken rule. Each output is filled with a byte pattern and
 * copied before the call, so a refusal can be compared with the earlier bytes. Both kinds of
 * acceptance go through the same field checks, and the returned bits tell which of them happened.
 */
#include "manifest_fuzz.h"

#include <cstdlib>
#include <cstring>

#include "Engine/model_manifest.h"

namespace nv::test {
namespace {

// Aborts in every build type, unlike assert, and libFuzzer reports the abort as a crash.
void require(bool condition) {
  if (!condition) std::abort();
}

template <size_t N>
size_t terminatedLength(const char (&field)[N]) {
  // The search stops at the array's end; a result of N means there is no terminator.
  const size_t len = strnlen(field, N);
  require(len < N);
  return len;
}

void checkAccepted(const nv_model_manifest& m) {
  const size_t idLen = terminatedLength(m.id);
  require(idLen >= 1);
  for (size_t i = 0; i < idLen; ++i) {
    const char c = m.id[i];
    require((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  require(terminatedLength(m.display_name) >= 1);
  terminatedLength(m.tier);
  require(std::strcmp(m.runtime, "onnx") == 0 && terminatedLength(m.runtime) == 4);
  require(std::strcmp(m.execution_provider, "cpu") == 0);
  require(std::strcmp(m.stft_window, "vorbis") == 0);
  require(terminatedLength(m.onnx_path) >= 1 && m.onnx_path[0] != '/' && std::strstr(m.onnx_path, "..") == nullptr);
  require(terminatedLength(m.checksum_sha256) == 64);
  require(m.channels == 1 && m.lookahead_frames >= 1 && m.lookahead_frames <= 8);
  require((m.sample_rate_hz == 16000 && m.n_fft == 320 && m.hop_samples == 160) ||
          (m.sample_rate_hz == 48000 && m.n_fft == 960 && m.hop_samples == 480));
  // 320 / 2 + 1 = 161 bins, 960 / 2 + 1 = 481.
  require(m.spec_bins == m.n_fft / 2 + 1);
}

}  // namespace

int fuzzManifestInput(const uint8_t* data, size_t size, const char* model_root) {
  int accepted = 0;
  const auto* text = reinterpret_cast<const char*>(data);
  nv_model_manifest out;
  std::memset(&out, 0xA5, sizeof out);
  nv_model_manifest before;
  // A byte copy also carries the padding, which the memcmp after a refusal compares too.
  std::memcpy(&before, &out, sizeof out);
  if (nv_model_manifest_parse(text, size, &out) == 0) {
    require(size > 0 && size < kNvManifestMaxBytes);
    checkAccepted(out);
    accepted |= kFuzzParsed;
  } else {
    require(std::memcmp(&before, &out, sizeof out) == 0);
  }
  if (model_root != nullptr) {
    nv_model_preflight pf;
    std::memset(&pf, 0x5A, sizeof pf);
    nv_model_preflight pfBefore;
    std::memcpy(&pfBefore, &pf, sizeof pf);
    if (nv_model_preflight_manifest(model_root, text, size, &pf) == 0) {
      checkAccepted(pf.manifest);
      require(terminatedLength(pf.onnx_realpath) > 0);
      accepted |= kFuzzPreflighted;
    } else {
      require(std::memcmp(&pfBefore, &pf, sizeof pf) == 0);
    }
  }
  return accepted;
}

}  // namespace nv::test
