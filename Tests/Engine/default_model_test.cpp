// The built-in model shipped in the build tree's Resources: found through a bundle's roots, verified
// by its manifest, and really removing stationary noise through analysis, model and synthesis.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Engine/ModelManager.h"
#include "Engine/hop_processing.h"
#include "Engine/inference.h"
#include "Engine/model_manifest.h"
#include "Engine/model_pipeline.h"
#include "Engine/offline_denoise.h"
#include "demo/noise_mix.h"
#include "demo/si_sdr.h"
#include "nuvro_build_resources.h"

namespace {

namespace fs = std::filesystem;
using nv::engine::Bundle;
using nv::engine::ModelManager;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kHop = 480;
constexpr uint32_t kBins = 481;

// The build tree's Resources, laid out as a bundle's: given explicitly, as programs outside a
// bundle must.
Bundle builtIn() { return Bundle{fs::path(NUVRO_BUILD_RESOURCES_DIR)}; }

nv::engine::Environment environmentWithoutRoots() {
  nv::engine::Environment env = nv::engine::processEnvironment();
  env.erase("NUVRO_MANIFEST_ROOT");
  env.erase("NUVRO_MODEL_ROOT");
  return env;
}

TEST(DefaultModel, DefaultRootsFindTheBuiltInModelAndItLoads) {
  const Bundle bundle = builtIn();
  ASSERT_TRUE(bundle.resourcesPath.has_value()) << "no resources folder next to the executable or in the build tree";
  ModelManager manager(environmentWithoutRoots(), bundle, "/nonexistent");
  const nv::engine::ModelStatus& s = manager.status();
  EXPECT_EQ(s.manifestRoot, (*bundle.resourcesPath / "Manifests" / "DPDFNet").string());
  EXPECT_GE(s.usable, 1);
  EXPECT_EQ(s.rejected, 0);
  EXPECT_EQ(s.selectedID, "nuvro-wiener-48k");
  EXPECT_EQ(s.selectedSampleRateHz, kRate);
  EXPECT_EQ(s.selectedSpecBins, kBins);
  EXPECT_EQ(s.selectedHopSamples, kHop);
  EXPECT_EQ(s.backendState, "ready");
  EXPECT_TRUE(s.inferenceReady);
  ASSERT_TRUE(manager.selectedManifest().has_value());
  EXPECT_NE(std::strstr(manager.selectedManifest()->display_name, "not DPDFNet"), nullptr)
      << "the name says plainly what the model is";
}

// A speech-like test signal: a 140 Hz voice with harmonics, switched on and off four times a
// second like syllables, in white noise.
struct Mix {
  std::vector<float> clean, noisy;
};

Mix makeMix(uint32_t seconds, float noiseRms, uint32_t seed) {
  const uint32_t n = seconds * kRate;
  Mix m{std::vector<float>(n), std::vector<float>(n)};
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, noiseRms);
  for (uint32_t t = 0; t < n; ++t) {
    const double time = static_cast<double>(t) / kRate;
    const double envelope = std::pow(std::max(0.0, std::sin(2.0 * M_PI * 4.0 * time)), 2.0);
    double v = 0.0;
    for (int h = 1; h <= 20; ++h) v += std::sin(2.0 * M_PI * 140.0 * h * time + h) / h;
    m.clean[t] = static_cast<float>(0.1 * envelope * v);
    m.noisy[t] = m.clean[t] + noise(rng);
  }
  return m;
}

struct PipelineFree {
  void operator()(nv_model_pipeline* p) const {
    nv_model_pipeline_destroy(p);
    delete p;
  }
};

// Analysis, the engine (or nothing), synthesis; output hop k carries input hop k - 1, and with
// the engine input hop k - 1 - lookahead (the model's declared output lag).
std::vector<float> process(const std::vector<float>& in, nv_inference* engine) {
  std::unique_ptr<nv_model_pipeline, PipelineFree> p(new nv_model_pipeline{});
  EXPECT_EQ(nv_model_pipeline_init(p.get(), kRate, kHop, kRate, kHop, 2 * kHop), 0);
  std::vector<float> out(in.size(), 0.0f);
  std::vector<float> re(kBins), im(kBins), ore(kBins), oim(kBins);
  for (size_t h = 0; h + kHop <= in.size(); h += kHop) {
    if (nv_model_pipeline_process_hop(p.get(), &in[h], re.data(), im.data()) != 1) continue;
    if (engine != nullptr) {
      EXPECT_EQ(nv_inference_process_spectrum(engine, re.data(), im.data(), ore.data(), oim.data(), kBins), 0);
    } else {
      ore = re;
      oim = im;
    }
    EXPECT_EQ(nv_model_pipeline_synthesize_hop(p.get(), ore.data(), oim.data(), &out[h]), 0);
  }
  return out;
}

// SNR of out against the clean signal delayed by `hops` hops, from `from` seconds on.
double snrDb(const std::vector<float>& clean, const std::vector<float>& out, double from, size_t hops) {
  double signal = 0.0, error = 0.0;
  for (size_t t = static_cast<size_t>(from * kRate); t < out.size(); ++t) {
    const double s = clean[t - hops * kHop];
    signal += s * s;
    error += (out[t] - s) * (out[t] - s);
  }
  return 10.0 * std::log10(signal / error);
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0.0;
  for (size_t t = from; t < to; ++t) e += static_cast<double>(x[t]) * x[t];
  return std::sqrt(e / static_cast<double>(to - from));
}

class DefaultModelAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bundle bundle = builtIn();
    ASSERT_TRUE(bundle.resourcesPath.has_value());
    manager = std::make_unique<ModelManager>(environmentWithoutRoots(), bundle, "/nonexistent");
    ASSERT_TRUE(manager->status().inferenceReady);
    engine = manager->inferenceEngine();
  }
  std::unique_ptr<ModelManager> manager;
  nv_inference* engine = nullptr;
};

TEST_F(DefaultModelAudio, RaisesTheSnrOfSpeechLikeSoundInWhiteNoise) {
  for (float noiseRms : {0.01f, 0.03f, 0.1f}) {
    const Mix mix = makeMix(6, noiseRms, 7);
    nv_inference_reset_state(engine);
    const std::vector<float> dry = process(mix.noisy, nullptr);
    const std::vector<float> wet = process(mix.noisy, engine);
    const double before = snrDb(mix.clean, dry, 2.0, 1);
    const double after = snrDb(mix.clean, wet, 2.0, 1 + manager->status().selectedLookaheadFrames);
    RecordProperty("snr_before_" + std::to_string(noiseRms), std::to_string(before));
    RecordProperty("snr_after_" + std::to_string(noiseRms), std::to_string(after));
    EXPECT_GT(after, before + 5.0) << "noise rms " << noiseRms << ": " << before << " dB -> " << after << " dB";
  }
}

TEST_F(DefaultModelAudio, NoiseAloneIsStronglyAttenuatedAndSilenceStaysSilent) {
  Mix noiseOnly = makeMix(4, 0.02f, 11);
  noiseOnly.noisy.swap(noiseOnly.clean);  // clean part is unused
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (float& v : noiseOnly.noisy) v = noise(rng);
  const std::vector<float> wet = process(noiseOnly.noisy, engine);
  const double inRms = rms(noiseOnly.noisy, kRate, 4 * kRate - kHop);
  const double outRms = rms(wet, kRate + kHop, 4 * kRate);
  EXPECT_LT(20.0 * std::log10(outRms / inRms), -12.0);

  nv_inference_reset_state(engine);
  const std::vector<float> silence(2 * kRate, 0.0f);
  const std::vector<float> quiet = process(silence, engine);
  for (float v : quiet) ASSERT_EQ(v, 0.0f);
}

TEST_F(DefaultModelAudio, SpeechWithoutNoiseKeepsMostOfItsEnergy) {
  const Mix mix = makeMix(4, 0.0f, 5);
  const std::vector<float> wet = process(mix.clean, engine);
  const double inRms = rms(mix.clean, kRate, 4 * kRate - kHop);
  const double outRms = rms(wet, kRate + kHop, 4 * kRate);
  EXPECT_GT(20.0 * std::log10(outRms / inRms), -3.0);
}

// The shipped manifest, preflighted against the shipped model file.
int preflightShipped(nv_model_preflight* pf) {
  const fs::path resources = *builtIn().resourcesPath;
  std::ifstream in(resources / "Manifests" / "DPDFNet" / "nuvro-wiener-48k.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nv_model_preflight_manifest((resources / "Models").c_str(), text.data(), text.size(), pf);
}

TEST(DefaultModel, ShippedManifestMatchesItsModelFile) {
  nv_model_preflight pf{};
  ASSERT_EQ(preflightShipped(&pf), 0);
  EXPECT_EQ(pf.manifest.spec_bins, kBins);
  // The gain looks at no later frame: the least lookahead a manifest may declare, no more.
  EXPECT_EQ(pf.manifest.lookahead_frames, 1u);
  EXPECT_EQ(fs::path(pf.onnx_realpath).filename(), "nuvro-wiener-48k.onnx");
}

// The strength setting blends the model's output with the noisy spectrum of the frame that
// output belongs to. Through the live hop path, on speech-like sound in pink noise at 5 dB, a
// stronger limit must never make the sound worse than the input, and must help more the
// stronger it is.
TEST(DefaultModel, EveryStrengthLimitKeepsSiSdrAtOrAboveTheInputAndRisesWithTheLimit) {
  nv_model_preflight pf{};
  ASSERT_EQ(preflightShipped(&pf), 0);

  const std::vector<float> clean = makeMix(8, 0.0f, 5).clean;
  const nv::demo::NoiseKind pink[] = {nv::demo::NoiseKind::Pink};
  const std::vector<float> noisy = nv::demo::mixAtSnr(clean, pink, 5.0, kRate, 3);
  // Judged from the second second on, after every pre-roll; the lag search covers the path's
  // delay (one hop of synthesis plus the model's own).
  const size_t from = kRate;
  const auto score = [&](const std::vector<float>& x) {
    return nv::demo::bestSiSdr(std::span(clean).subspan(from), std::span(x).subspan(from), 8 * kHop).db;
  };
  const double input = score(noisy);

  const float limits[] = {0.0f, 6.0f, 12.0f, 24.0f, 36.0f, std::numeric_limits<float>::infinity()};
  double previous = -1e9;
  for (float limit : limits) {
    nv_offline_model model{};
    ASSERT_EQ(nv_offline_model_open(&pf, limit, nullptr, &model, nullptr), 0);
    std::vector<float> out(noisy.size(), 0.0f);
    uint32_t written = 0;
    ASSERT_EQ(nv_offline_denoise(noisy.data(), static_cast<uint32_t>(noisy.size()), &model.config,
                                 out.data(), static_cast<uint32_t>(out.size()), &written),
              0);
    nv_offline_model_close(&model);
    const double db = score(out);
    RecordProperty("si_sdr_limit_" + std::to_string(static_cast<int>(std::min(limit, 99.0f))), std::to_string(db));
    EXPECT_GE(db, input - 0.1) << "limit " << limit << ": " << db << " dB, input " << input << " dB";
    EXPECT_GT(db, previous) << "limit " << limit;
    previous = db;
  }
}

}  // namespace
