/*
 * Builds an ONNX graph that suppresses noise in one spectrum frame per run, and the JSON manifest
 * that describes it. The graph slices its state into blocks, updates the noise floor, derives a
 * gain per bin, applies it to the spectrum and joins the new blocks into state_next. Whoever runs
 * it must pass state_next back as state for the next frame. Slice offsets, Concat order and the
 * kWiener constants, which the manifest also uses, have to agree, or a block is read from the
 * wrong place.
 */
#include "wiener_model.h"

#include <cstdio>
#include <vector>

namespace nv::modelgen {
namespace {

using nv::onnx::floatTensor;
using nv::onnx::int64Tensor;
using nv::onnx::Node;

// For nodes with one output and no attributes. The output's name doubles as the node's name, so
// each must be unique in the graph.
Node node(std::string op, std::vector<std::string> in, std::string out) {
  return Node{std::move(op), std::move(in), {out}, {}, out};
}

std::string repeated(float value, uint32_t count) {
  char one[32];
  // Nine significant digits are enough to restore any float exactly.
  std::snprintf(one, sizeof one, "%.9g", static_cast<double>(value));
  std::string out;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += one;
  }
  return out;
}

}  // namespace

// The parameters become constants inside the graph, so a changed value takes effect only in a
// newly generated model, whose hash and manifest then change as well.
nv::onnx::Model buildWienerModel(const WienerParams& p) {
  constexpr int64_t K = kWienerBins;
  // With K = 481 the state holds the noise floor at 0, clean power at 481, smoothed power at 962,
  // the frame count at 1443 and the delay line from 1444 up to S = 2406.
  constexpr int64_t D0 = 3 * K + 1;              // start of the delay line
  constexpr int64_t L = kWienerSpectrumLen;      // one interleaved spectrum
  constexpr int64_t S = kWienerStateLen;
  nv::onnx::Model m;
  m.graphName = "nuvro_wiener";
  m.inputs = {nv::onnx::floatInput("spec", {1, 1, K, 2}), nv::onnx::floatInput("state", {kWienerStateLen})};
  m.outputs = {nv::onnx::floatInput("spec_enhanced", {1, 1, K, 2}),
               nv::onnx::floatInput("state_next", {kWienerStateLen})};

  // Slice, Reshape and ReduceSum take their bounds, shapes and axes as tensors, hence the int64
  // constants. Those with an empty shape are scalars and broadcast over all bins.
  m.initializers = {
      int64Tensor("at0", {1}, {0}),          int64Tensor("at1", {1}, {K}),
      int64Tensor("at2", {1}, {2 * K}),      int64Tensor("at3", {1}, {3 * K}),
      int64Tensor("at4", {1}, {D0}),         int64Tensor("axis_last", {1}, {3}),
      int64Tensor("at5", {1}, {D0 + L}),     int64Tensor("at_end", {1}, {S}),
      int64Tensor("shape_flat", {1}, {L}),   int64Tensor("shape_spec", {4}, {1, 1, K, 2}),
      int64Tensor("shape_bins", {1}, {K}),   int64Tensor("shape_gain", {4}, {1, 1, K, 1}),
      floatTensor("one", {}, {1.0f}),        floatTensor("zero", {}, {0.0f}),
      floatTensor("smoothing", {}, {p.smoothing}),
      floatTensor("rise", {}, {p.risePerFrame}),
      floatTensor("bias", {}, {p.bias}),     floatTensor("eps", {}, {p.epsilon}),
      floatTensor("dd", {}, {p.decisionDirected}),
      floatTensor("one_minus_dd", {}, {1.0f - p.decisionDirected}),
      floatTensor("gain_floor", {}, {p.gainFloor}),
  };

  // Nodes must follow the nodes whose outputs they use. On the first frame count_prev is 0, so
  // alpha is 0 and smooth equals the power; the huge initial noise loses the Min, noise becomes
  // that power too, gamma is about 0.5 and the gain falls to the floor. Later, a bin at 11 times
  // noise_est with clean_prev 0 gives ml 10, xi 0.02 * 10 = 0.2 and gain 0.2 / 1.2 = 0.17;
  // clean_prev then lifts xi over the next frames. eps keeps the divisors above zero in silence.
  m.nodes = {
      // |Y|^2 per bin, as [K]
      node("Mul", {"spec", "spec"}, "spec_sq"),
      Node{"ReduceSum", {"spec_sq", "axis_last"}, {"power4"}, {{.name = "keepdims", .i = 0}}, "power4"},
      node("Reshape", {"power4", "shape_bins"}, "power"),
      // state blocks
      node("Slice", {"state", "at0", "at1"}, "noise_prev"),
      node("Slice", {"state", "at1", "at2"}, "clean_prev"),
      node("Slice", {"state", "at2", "at3"}, "smooth_prev"),
      node("Slice", {"state", "at3", "at4"}, "count_prev"),
      // a = min(smoothing, c / (c + 1))
      node("Add", {"count_prev", "one"}, "count"),
      node("Div", {"count_prev", "count"}, "warm"),
      node("Min", {"smoothing", "warm"}, "alpha"),
      node("Sub", {"one", "alpha"}, "one_minus_alpha"),
      node("Mul", {"alpha", "smooth_prev"}, "smooth_a"),
      node("Mul", {"one_minus_alpha", "power"}, "smooth_b"),
      node("Add", {"smooth_a", "smooth_b"}, "smooth"),
      // N = min(P, N' * rise); Ne = bias * N + eps
      node("Mul", {"noise_prev", "rise"}, "noise_risen"),
      node("Min", {"smooth", "noise_risen"}, "noise"),
      node("Mul", {"noise", "bias"}, "noise_biased"),
      node("Add", {"noise_biased", "eps"}, "noise_est"),
      // decision-directed a-priori SNR
      node("Div", {"power", "noise_est"}, "gamma"),
      node("Sub", {"gamma", "one"}, "gamma_m1"),
      node("Max", {"gamma_m1", "zero"}, "ml"),
      node("Div", {"clean_prev", "noise_est"}, "xi_prev"),
      node("Mul", {"xi_prev", "dd"}, "xi_a"),
      node("Mul", {"ml", "one_minus_dd"}, "xi_b"),
      node("Add", {"xi_a", "xi_b"}, "xi"),
      // Wiener gain with floor
      node("Add", {"xi", "one"}, "xi_p1"),
      node("Div", {"xi", "xi_p1"}, "wiener"),
      node("Max", {"wiener", "gain_floor"}, "gain"),
      node("Mul", {"gain", "gain"}, "gain_sq"),
      node("Mul", {"gain_sq", "power"}, "clean"),
      node("Reshape", {"gain", "shape_gain"}, "gain4"),
      node("Mul", {"spec", "gain4"}, "spec_now"),
      // kWienerLag-frame delay: out = D[0]; D' = D[1..] followed by this frame's spectrum
      node("Slice", {"state", "at4", "at5"}, "delayed"),
      node("Reshape", {"delayed", "shape_spec"}, "spec_enhanced"),
      node("Reshape", {"spec_now", "shape_flat"}, "spec_now_flat"),
  };
  // The same order as the slices of state above; a block added or moved here needs its offsets
  // changed too.
  std::vector<std::string> next = {"noise", "clean", "smooth", "count"};
  // With a lag of 1, at5 and at_end are both 2406 and the slice would be empty. With a lag of 2 it
  // would hold 962 values, which move to the front of the line.
  if (kWienerLag > 1) {  // a one-frame line keeps nothing of the old one
    m.nodes.push_back(node("Slice", {"state", "at5", "at_end"}, "line_rest"));
    next.push_back("line_rest");
  }
  // The newest spectrum goes last, so the slice from at4 to at5 is the oldest. The line starts at
  // zero, which makes the first output silent.
  next.push_back("spec_now_flat");
  m.nodes.push_back(Node{"Concat", next, {"state_next"}, {{.name = "axis", .i = 0}}, "state_next"});

  // Initial state: N very high (the first metadata block), the rest zero.
  m.metadata = {{"state_size", std::to_string(kWienerStateLen)},
                {"erb_norm_state_size", std::to_string(kWienerBins)},
                {"spec_norm_state_size", "0"},
                {"erb_norm_init", repeated(p.initialNoise, kWienerBins)},
                {"spec_norm_init", ""},
                {"model", "Nuvro Wiener: noise-floor tracking with a decision-directed Wiener gain"}};
  return m;
}

// Values are pasted in without JSON escaping, so the names and the hash must not contain quotes or
// backslashes.
std::string wienerManifest(const std::string& sha256) {
  std::string t = "{\n";
  t += "  \"schema_version\": 1,\n";
  t += std::string("  \"id\": \"") + kWienerId + "\",\n";
  t += std::string("  \"display_name\": \"") + kWienerDisplayName + "\",\n";
  t += "  \"description\": \"Built-in statistical noise suppressor (noise-floor tracking and a "
       "decision-directed Wiener gain per bin), generated at build time. It is not a DPDFNet "
       "network; drop DPDFNet manifests and models into the model roots to use one.\",\n";
  t += "  \"tier\": \"light\",\n";
  t += "  \"runtime\": \"onnx\",\n";
  t += "  \"execution_provider\": \"cpu\",\n";
  t += "  \"window\": \"vorbis\",\n";
  t += std::string("  \"onnx_path\": \"") + kWienerFile + "\",\n";
  t += "  \"checksum_sha256\": \"" + sha256 + "\",\n";
  t += "  \"sample_rate_hz\": 48000,\n";
  t += "  \"channels\": 1,\n";
  t += "  \"n_fft\": " + std::to_string(kWienerFft) + ",\n";
  // 480 samples at 48000 Hz are 10 ms, the frame length that the per-frame rates in WienerParams
  // assume; a different hop would change how fast the noise floor rises.
  t += "  \"hop\": 480,\n";
  t += "  \"input_0_spec\": {\"shape\": [1, 1, " + std::to_string(kWienerBins) + ", 2]},\n";
  t += "  \"output_0_spec\": {\"shape\": [1, 1, " + std::to_string(kWienerBins) + ", 2]},\n";
  // The same constant sizes the delay line, so the declared lag matches the graph. As the last
  // entry it takes no comma.
  t += "  \"lookahead_frames\": " + std::to_string(kWienerLag) + "\n";
  t += "}\n";
  return t;
}

}  // namespace nv::modelgen
