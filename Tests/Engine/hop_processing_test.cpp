// One hop of the engine: passthrough reasons, the model path through real fixture models on
// ONNX Runtime, pre-roll, blend, crossfades, the residual gate and the real-time rules.
#include "Engine/hop_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "Engine/inference.h"
#include "Engine/offline_denoise.h"
#include "Support/alloc_guard.h"
#include "Support/signals.h"
#include "test_models.h"

namespace {

using nv::test::ModelFolder;
using nv::test::ModelVariant;

constexpr uint32_t kHop = 480;
constexpr uint32_t kRate = 48000;
constexpr float kNoLimit = std::numeric_limits<float>::infinity();

// A real fixture model on ONNX Runtime with its own 48 kHz pipeline and hop configuration, set
// up the way offline runs set it up.
class ModelHop {
 public:
  ModelHop(ModelFolder& folder, ModelVariant variant, uint32_t bins = 481, float attn = kNoLimit)
      : model_(std::make_unique<nv_offline_model>()) {
    const nv::test::FixtureFiles files = folder.add(variant, bins);
    nv_model_preflight pf{};
    EXPECT_EQ(nv_model_preflight_manifest(files.modelRoot.c_str(), files.manifestText.data(),
                                          files.manifestText.size(), &pf),
              0);
    EXPECT_EQ(nv_offline_model_open(&pf, attn, nullptr, model_.get(), nullptr), 0);
  }
  ~ModelHop() { nv_offline_model_close(model_.get()); }

  // Runs one hop; returns its statistics.
  nv_dsp_stats run(const float* in, float* out) {
    nv_dsp_stats s{};
    nv_dsp_process_hop(in, out, kHop, kRate, &model_->config, &s);
    return s;
  }

  nv_model_pipeline* pipeline() { return &model_->pipeline; }
  nv_dsp_config& config() { return model_->config; }

 private:
  std::unique_ptr<nv_offline_model> model_;
};

TEST(HopPassthrough, ReasonsWithoutAModelAndTheInputBitForBit) {
  const std::vector<float> in = nv::test::seededNoise(kHop, 1);
  struct Case {
    const char* name;
    bool haveConfig, enabled, loaded;
    uint32_t modelRate, modelHop, nFft;
    const char* reason;
  };
  const Case cases[] = {
      {"no config", false, false, false, 0, 0, 0, "inference_disabled"},
      {"disabled", true, false, true, 48000, 480, 960, "inference_disabled"},
      {"no model", true, true, false, 48000, 480, 960, "no_model"},
      // No pipeline: a direct 48 kHz model means its pipeline failed, anything else a mismatch.
      {"48k without pipeline", true, true, true, 48000, 480, 960, "inference_failure"},
      {"16k without pipeline", true, true, true, 16000, 160, 320, "geometry_mismatch"},
      {"48k odd fft", true, true, true, 48000, 480, 1024, "geometry_mismatch"},
  };
  for (const Case& c : cases) {
    nv_dsp_config config{};
    config.inference_enabled = c.enabled;
    config.model_loaded = c.loaded;
    config.model_sample_rate = c.modelRate;
    config.model_hop = c.modelHop;
    config.model_n_fft = c.nFft;
    std::vector<float> out(kHop, 9.0f);
    nv_dsp_stats s{};
    EXPECT_FALSE(nv_dsp_process_hop(in.data(), out.data(), kHop, kRate,
                                    c.haveConfig ? &config : nullptr, &s))
        << c.name;
    EXPECT_EQ(std::memcmp(out.data(), in.data(), kHop * sizeof(float)), 0) << c.name;
    EXPECT_STREQ(nv_dsp_reason_name(s.reason), c.reason) << c.name;
    EXPECT_STREQ(nv_dsp_mode_name(s.mode), "passthrough") << c.name;
    EXPECT_EQ(s.hops_in, 1u);
    EXPECT_EQ(s.hops_out, 1u);
    EXPECT_EQ(s.passthrough_hops, 1u);
    EXPECT_EQ(s.no_model_hops, std::string(c.reason) == "no_model" ? 1u : 0u) << c.name;
    EXPECT_EQ(s.inference_failures, std::string(c.reason) == "inference_failure" ? 1u : 0u)
        << c.name;
    EXPECT_EQ(s.geometry_failures, std::string(c.reason) == "geometry_mismatch" ? 1u : 0u)
        << c.name;
    EXPECT_EQ(s.last_input_peak, nv_hop_peak(in.data(), kHop));
    EXPECT_EQ(s.last_output_peak, s.last_input_peak);
  }
}

// A direct model needs n_fft twice its hop, as the pipeline does: at 16 kHz with 160-sample hops
// a 320-point model without a pipeline is a failed set-up, a 960-point one a geometry mismatch.
TEST(HopPassthrough, DirectModelsNeedAnFftOfTwiceTheHop) {
  constexpr uint32_t kSmallHop = 160;
  const std::vector<float> in = nv::test::seededNoise(kSmallHop, 6);
  const std::pair<uint32_t, const char*> cases[] = {{320, "inference_failure"},
                                                    {960, "geometry_mismatch"}};
  for (const auto& [nFft, reason] : cases) {
    nv_dsp_config config{};
    config.inference_enabled = true;
    config.model_loaded = true;
    config.model_sample_rate = 16000;
    config.model_hop = kSmallHop;
    config.model_n_fft = nFft;
    std::vector<float> out(kSmallHop);
    nv_dsp_stats s{};
    EXPECT_FALSE(nv_dsp_process_hop(in.data(), out.data(), kSmallHop, 16000, &config, &s));
    EXPECT_STREQ(nv_dsp_reason_name(s.reason), reason) << nFft;
    EXPECT_EQ(out, in) << nFft;
  }
}

// A NaN or infinity from the microphone is silence to every stage: it never reaches the output
// and the model path stays on, with or without a model.
TEST(HopNonFiniteInput, BecomesSilenceAndTheModelPathStaysOn) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> in = nv::test::seededNoise(kHop * 40, 8);
  in[20 * kHop + 7] = kNaN;
  in[25 * kHop] = kInf;
  in[25 * kHop + 1] = -kInf;

  // Without a model the hop is passed through, the bad samples as zeros.
  std::vector<float> out(kHop);
  nv_dsp_stats s{};
  nv_dsp_process_hop(in.data() + 20 * kHop, out.data(), kHop, kRate, nullptr, &s);
  EXPECT_EQ(out[7], 0.0f);
  EXPECT_EQ(out[6], in[20 * kHop + 6]);
  EXPECT_TRUE(std::isfinite(s.last_input_peak));

  ModelFolder folder;
  ModelHop m(folder, ModelVariant::Identity, 481, 12.0f);
  std::vector<float> all(in.size());
  for (uint32_t h = 0; h < 40; ++h) {
    s = m.run(in.data() + h * kHop, all.data() + h * kHop);
    if (h >= 8) {
      EXPECT_STREQ(nv_dsp_reason_name(s.reason), "none") << h;
    }
  }
  for (size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(std::isfinite(all[i])) << i;
}

TEST(HopPassthrough, MissingBuffersOrOversizedHopDoNothing) {
  std::vector<float> in(kHop, 0.1f), out(kHop, 9.0f);
  nv_dsp_stats s{};
  EXPECT_FALSE(nv_dsp_process_hop(nullptr, out.data(), kHop, kRate, nullptr, &s));
  EXPECT_FALSE(nv_dsp_process_hop(in.data(), nullptr, kHop, kRate, nullptr, &s));
  EXPECT_FALSE(nv_dsp_process_hop(in.data(), out.data(), 0, kRate, nullptr, &s));
  EXPECT_FALSE(nv_dsp_process_hop(in.data(), out.data(), 961, kRate, nullptr, &s));
  EXPECT_EQ(s.hops_in, 0u);
  EXPECT_EQ(out, std::vector<float>(kHop, 9.0f));
}

TEST(HopMeasures, NamesAlphaAndRamp) {
  EXPECT_STREQ(nv_dsp_mode_name(1), "active");
  EXPECT_STREQ(nv_dsp_mode_name(2), "unknown");
  EXPECT_STREQ(nv_dsp_reason_name(5), "frame_preroll");
  EXPECT_STREQ(nv_dsp_reason_name(6), "unknown");

  EXPECT_EQ(nv_attn_limit_alpha(kNoLimit), 0.0f);
  EXPECT_EQ(nv_attn_limit_alpha(0.0f), 1.0f);
  EXPECT_NEAR(nv_attn_limit_alpha(36.0f), 0.0158f, 1e-4f);
  EXPECT_NEAR(nv_attn_limit_alpha(28.8f), 0.0363f, 1e-4f);
  for (float odd : {std::nanf(""), -kNoLimit, -1.0f, 50.0f}) {
    EXPECT_EQ(nv_attn_limit_alpha(odd), nv_attn_limit_alpha(36.0f)) << odd;
  }

  std::vector<float> ones(4, 1.0f);
  nv_apply_gain_ramp(ones.data(), 4, 0.0f, 1.0f);
  EXPECT_EQ(ones, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
  const float values[3] = {3.0f, -4.0f, 0.0f};
  EXPECT_EQ(nv_hop_peak(values, 3), 4.0f);
  EXPECT_NEAR(nv_hop_rms(values, 3), std::sqrt(25.0f / 3.0f), 1e-6f);
  EXPECT_EQ(nv_hop_rms(values, 0), 0.0f);
  EXPECT_EQ(nv_hop_peak(nullptr, 3), 0.0f);
  const float bad[2] = {1.0f, std::numeric_limits<float>::infinity()};
  EXPECT_FALSE(nv_hop_is_finite(bad, 2));
  EXPECT_FALSE(nv_spectrum_is_finite(values, bad, 2));
  EXPECT_TRUE(nv_spectrum_is_finite(values, values, 3));
}

// Identity model, no attenuation limit, lookahead 2: hop 0 primes, hop 1 is the first synthesis,
// hop 2 has only one synthesis behind it, hop 3 is the first active one and is crossfaded in
// from the dry input; from then on the output is the input one hop late.
TEST(HopModelPath, IdentityModelPrerollThenInputOneHopLate) {
  ModelFolder folder;
  ModelHop m(folder, ModelVariant::Identity);
  const std::vector<float> in = nv::test::seededNoise(kHop * 8, 2);
  std::vector<float> out(in.size());
  for (uint32_t h = 0; h < 8; ++h) {
    const nv_dsp_stats s = m.run(in.data() + h * kHop, out.data() + h * kHop);
    const bool active = h >= 3;
    EXPECT_EQ(s.mode, active ? NV_DSP_MODE_ACTIVE : NV_DSP_MODE_PASSTHROUGH) << h;
    EXPECT_EQ(s.reason, active ? NV_DSP_REASON_NONE : NV_DSP_REASON_FRAME_PREROLL) << h;
    EXPECT_EQ(s.spectral_frames, h >= 1 ? 1u : 0u) << h;
    if (!active) {
      EXPECT_EQ(std::memcmp(out.data() + h * kHop, in.data() + h * kHop, kHop * sizeof(float)), 0);
    }
  }
  for (uint32_t i = 0; i < kHop; ++i) {  // hop 3: linear crossfade from dry to model
    const float t = static_cast<float>(i + 1) / kHop;
    ASSERT_NEAR(out[3 * kHop + i], (1 - t) * in[3 * kHop + i] + t * in[2 * kHop + i], 2e-5f) << i;
  }
  for (uint32_t i = 4 * kHop; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - kHop], 2e-5f) << i;
}

TEST(HopModelPath, SixteenKilohertzModelIsResampledAndCounted) {
  ModelFolder folder;
  ModelHop m(folder, ModelVariant::Identity, 161);
  const std::vector<float> in = nv::test::sine(kHop * 10, 300.0, kRate);
  std::vector<float> out(in.size());
  nv_dsp_stats last{};
  for (uint32_t h = 0; h < 10; ++h) last = m.run(in.data() + h * kHop, out.data() + h * kHop);
  EXPECT_EQ(last.mode, NV_DSP_MODE_ACTIVE);
  EXPECT_EQ(last.resampled_hops, 1u);
  double err = 0.0, ref = 0.0;
  for (uint32_t i = 5 * kHop; i < in.size(); ++i) {
    err += (out[i] - in[i - kHop]) * (out[i] - in[i - kHop]);
    ref += in[i - kHop] * in[i - kHop];
  }
  EXPECT_LT(10.0 * std::log10(err / ref), -30.0);
}

// With 0 dB the enhanced spectrum is replaced by the noisy one of the frame the model's declared
// lookahead names: a model that outputs zeros then gives the input 1 + lookahead hops late (one
// for synthesis). Each lookahead the manifest allows is honoured, not a fixed four; a lookahead
// no history can hold is a model failure.
TEST(HopModelPath, ZeroDecibelLimitReplacesOutputByTheNoisyFrameOfTheLookahead) {
  ModelFolder folder;
  ModelHop m(folder, ModelVariant::Zero, 481, 0.0f);
  constexpr uint32_t kHops = 24;
  const std::vector<float> in = nv::test::seededNoise(kHop * kHops, 3);
  for (uint32_t lookahead : {1u, 2u, 4u, 8u}) {
    ASSERT_EQ(nv_model_pipeline_reset(m.pipeline()), 0);
    m.config().lookahead_frames = lookahead;
    std::vector<float> out(in.size());
    for (uint32_t h = 0; h < kHops; ++h) {
      const nv_dsp_stats s = m.run(in.data() + h * kHop, out.data() + h * kHop);
      // Hop 0 primes; the look-back has its frame from hop `lookahead`, whose synthesis is the
      // first; `lookahead` more synthesised frames are held back as pre-roll.
      EXPECT_EQ(s.mode, h >= 2 * lookahead + 1 ? NV_DSP_MODE_ACTIVE : NV_DSP_MODE_PASSTHROUGH)
          << "lookahead " << lookahead << " hop " << h;
    }
    for (uint32_t i = (2 * lookahead + 2) * kHop; i < in.size(); ++i) {
      ASSERT_NEAR(out[i], in[i - (1 + lookahead) * kHop], 2e-5f)
          << "lookahead " << lookahead << " sample " << i;
    }
  }

  ASSERT_EQ(nv_model_pipeline_reset(m.pipeline()), 0);
  m.config().lookahead_frames = kNvMaxLookaheadFrames + 1;
  std::vector<float> out(kHop);
  nv_dsp_stats s{};
  for (uint32_t h = 0; h < kHops; ++h) s = m.run(in.data() + h * kHop, out.data());
  EXPECT_STREQ(nv_dsp_reason_name(s.reason), "inference_failure");
  EXPECT_EQ(std::memcmp(out.data(), in.data() + (kHops - 1) * kHop, kHop * sizeof(float)), 0);
}

TEST(HopModelPath, NonFiniteModelOutputPassesTheInputAndCountsAFailure) {
  ModelFolder folder;
  ModelHop m(folder, ModelVariant::NaN);
  const std::vector<float> in = nv::test::seededNoise(kHop * 4, 4);
  std::vector<float> out(in.size());
  nv_dsp_stats s{};
  for (uint32_t h = 0; h < 4; ++h) s = m.run(in.data() + h * kHop, out.data() + h * kHop);
  EXPECT_STREQ(nv_dsp_reason_name(s.reason), "inference_failure");
  EXPECT_EQ(s.inference_failures, 1u);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), out.size() * sizeof(float)), 0);
}

// A model hop followed by a passthrough hop: the passthrough ramps from the last model gain
// (0 for a zero model) to 1. Then a model hop again starts as the dry input.
TEST(HopModelPath, SwitchingPathsRampsOutAndCrossfadesIn) {
  ModelFolder folder;
  ModelHop m(folder, ModelVariant::Zero);
  const std::vector<float> in = nv::test::seededNoise(kHop * 8, 5);
  std::vector<float> out(kHop);
  for (uint32_t h = 0; h < 5; ++h) m.run(in.data() + h * kHop, out.data());
  EXPECT_EQ(m.pipeline()->last_model_gain, 0.0f);
  EXPECT_EQ(out, std::vector<float>(kHop, 0.0f));

  m.config().inference_enabled = false;
  const float* dry = in.data() + 5 * kHop;
  m.run(dry, out.data());
  for (uint32_t i = 0; i < kHop; ++i) {
    ASSERT_FLOAT_EQ(out[i], dry[i] * (static_cast<float>(i + 1) / kHop)) << i;
  }
  m.run(in.data() + 6 * kHop, out.data());  // the ramp happens once
  EXPECT_EQ(std::memcmp(out.data(), in.data() + 6 * kHop, kHop * sizeof(float)), 0);

  m.config().inference_enabled = true;
  const float* next = in.data() + 7 * kHop;
  const nv_dsp_stats s = m.run(next, out.data());
  ASSERT_EQ(s.mode, NV_DSP_MODE_ACTIVE);
  for (uint32_t i = 0; i < kHop; ++i) {
    const float t = static_cast<float>(i + 1) / kHop;
    ASSERT_NEAR(out[i], (1 - t) * next[i], 1e-6f) << i;
  }
}

// Loud input holds the gate open; after 70 hops of near-silence without speech the gate mutes
// to exactly zero within one hop and stays there.
TEST(HopResidualGate, MutesLeftoversSeventyHopsAfterTheLastSpeech) {
  ModelFolder folder;
  ModelHop m(folder, ModelVariant::Identity);
  const std::vector<float> loud = nv::test::seededNoise(kHop * 10, 6, 0.3f);
  const std::vector<float> quiet = nv::test::seededNoise(kHop * 100, 7, 0.0004f);
  std::vector<float> out(kHop);
  for (uint32_t h = 0; h < 10; ++h) m.run(loud.data() + h * kHop, out.data());
  int firstMuted = -1;
  for (uint32_t h = 0; h < 100; ++h) {
    const nv_dsp_stats s = m.run(quiet.data() + h * kHop, out.data());
    ASSERT_EQ(s.mode, NV_DSP_MODE_ACTIVE) << h;
    const bool muted = nv_hop_peak(out.data(), kHop) == 0.0f;
    if (firstMuted < 0 && muted) firstMuted = static_cast<int>(h);
    if (firstMuted >= 0 && static_cast<int>(h) > firstMuted) {
      ASSERT_TRUE(muted) << h;
    }
  }
  // The first quiet hop still carries the loud hop through the one-hop delay (speech by its
  // output peak), so the hold of 70 runs out at quiet hop 70; the hop before it ramps to 0.
  EXPECT_GE(firstMuted, 69);
  EXPECT_LE(firstMuted, 71);
}

TEST(HopResidualGate, NothingWithoutPipelineTuningOrHop) {
  std::vector<float> hop(kHop, 0.5f), in(kHop, 0.0f);
  auto p = std::make_unique<nv_model_pipeline>();
  std::memset(p.get(), 0, sizeof(*p));
  nv_apply_residual_gate(nullptr, &k_default_tuning, in.data(), hop.data(), kHop);
  nv_apply_residual_gate(p.get(), nullptr, in.data(), hop.data(), kHop);
  nv_apply_residual_gate(p.get(), &k_default_tuning, in.data(), hop.data(), 0);
  EXPECT_EQ(hop, std::vector<float>(kHop, 0.5f));
  EXPECT_FALSE(p->gate_ready);
}

// The engine's own part of a hop (pipeline, blend, gate, fades) allocates nothing. The model is
// replaced here by a plain callback because the runtime's own allocations are not the engine's.
bool scaleByHalf(void*, const float* re, const float* im, float* out_re, float* out_im,
                 uint32_t bins) {
  for (uint32_t k = 0; k < bins; ++k) {
    out_re[k] = 0.5f * re[k];
    out_im[k] = 0.5f * im[k];
  }
  return true;
}

TEST(HopRealTime, EngineSideOfAHopAllocatesNothing) {
  auto p = std::make_unique<nv_model_pipeline>();
  std::memset(p.get(), 0, sizeof(*p));
  ASSERT_EQ(nv_model_pipeline_init(p.get(), kRate, kHop, 16000, 160, 320), 0);
  nv_dsp_config config{};
  config.inference_enabled = true;
  config.model_loaded = true;
  config.model_sample_rate = 16000;
  config.model_hop = 160;
  config.model_n_fft = 320;
  config.lookahead_frames = 2;
  config.attn_limit_db = 12.0f;
  config.pipeline = p.get();
  config.processor = scaleByHalf;
  const std::vector<float> in = nv::test::seededNoise(kHop * 12, 8);
  std::vector<float> out(kHop);
  nv_dsp_stats s{};
  {
    nv::test::RealTimeScope scope;
    for (uint32_t h = 0; h < 12; ++h) {
      config.inference_enabled = h != 9;  // one passthrough hop in the middle
      nv_dsp_process_hop(in.data() + h * kHop, out.data(), kHop, kRate, &config, &s);
    }
    EXPECT_EQ(scope.allocations(), 0u);
  }
  // The look-back of lookahead 2 needs three spectra (hop 3), the first synthesis is discarded
  // (3) and so is the one with only one synthesis behind it (4): active are 5-8, 10 and 11.
  EXPECT_EQ(s.active_hops, 6u);
  nv_model_pipeline_destroy(p.get());
}

}  // namespace
