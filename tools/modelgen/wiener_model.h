// The built-in noise-removal model: a classic statistical noise suppressor expressed as an ONNX
// graph in the engine's model contract (48 kHz, 481 bins), so the product removes noise out of
// the box without a trained network.
//
// Per frame and per bin k, with Y the noisy bin and |Y|^2 its power:
//   P  = a * P' + (1 - a) * |Y|^2            smoothed power; a = min(smoothing, c / (c + 1))
//   N  = min(P, N' * rise)                   noise floor: follows every fall, rises slowly
//   Ne = bias * N + eps                      the floor is a low envelope; bias lifts it to a mean
//   xi = dd * A' / Ne + (1 - dd) * max(|Y|^2 / Ne - 1, 0)   decision-directed a-priori SNR
//   G  = max(xi / (1 + xi), floor)           Wiener gain with a floor against musical noise
//   A  = G^2 * |Y|^2                         clean-power estimate for the next frame
//   out = G * Y, given out one frame later
// The gain needs no look-ahead, but the engine blends a model's output with the noisy frame its
// manifest's lookahead names, and a manifest declares at least 1: so the model delays its output
// by one frame through a line of kWienerLag enhanced spectra in its state and declares that lag.
// The recurrent state is [N (481), A (481), P (481), c (1), D (kWienerLag x 962)]; c counts
// frames so the first frames average instead of trusting an empty history; D holds the last
// enhanced spectra, oldest first, interleaved as the spectrum tensor. N starts very high (it is
// the first metadata block) so the first frame sets it; everything else starts at zero.
#pragma once

#include <cstdint>
#include <string>

#include "OnnxWriter/onnx_writer.h"

namespace nv::modelgen {

inline constexpr uint32_t kWienerFft = 960;
inline constexpr uint32_t kWienerBins = kWienerFft / 2 + 1;
inline constexpr uint32_t kWienerLag = 1;  // the least lookahead a manifest may declare
inline constexpr uint32_t kWienerSpectrumLen = 2 * kWienerBins;
inline constexpr uint32_t kWienerStateLen = 3 * kWienerBins + 1 + kWienerLag * kWienerSpectrumLen;

struct WienerParams {
  float smoothing = 0.5f;        // power smoothing per 10 ms frame (fast enough to see speech pauses)
  float risePerFrame = 1.0116f;  // noise floor may rise 5 dB/s (10^(0.05/10) per frame)
  float bias = 2.0f;             // low-envelope to mean noise power
  float decisionDirected = 0.98f;
  float gainFloor = 0.1f;        // -20 dB
  float initialNoise = 1e12f;    // larger than any frame's power
  float epsilon = 1e-10f;
};

// Identity of the shipped model (manifest and file names).
inline constexpr const char* kWienerId = "nuvro-wiener-48k";
inline constexpr const char* kWienerDisplayName = "Nuvro Wiener (built-in, not DPDFNet)";
inline constexpr const char* kWienerFile = "nuvro-wiener-48k.onnx";

nv::onnx::Model buildWienerModel(const WienerParams& params = {});

// The manifest for the model file with the given SHA-256 (lower-case hex).
std::string wienerManifest(const std::string& sha256);

}  // namespace nv::modelgen
