// Offline denoising of whole buffers, with real fixture models loaded through their manifests.
#include "Engine/offline_denoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "Support/signals.h"
#include "test_models.h"

namespace {

using nv::test::ModelFolder;
using nv::test::ModelVariant;

// Pushes whole buffers through the offline denoiser and checks return codes, written counts,
// per-hop flags and sample values. Tests with a zeroed config cover argument checks and plain
// copying. Model tests turn a fixture manifest into a preflight record, open a model from it, and
// pass the model's own config to the denoise call. That config leads to the model's state, so the
// model must stay open for as long as the config is in use.
constexpr uint32_t kHop = 480;
constexpr float kNoLimit = std::numeric_limits<float>::infinity();

// Owns one model record for a test and closes it at scope end, even when an assertion leaves the
// test early. The unique_ptr member rules out copying, so a record cannot be closed twice through
// two owners.
struct OfflineModel {
  OfflineModel() : m(std::make_unique<nv_offline_model>()) {
    // The destructor closes the record even if no open succeeded, so its fields need defined
    // values from the start.
    std::memset(static_cast<void*>(m.get()), 0, sizeof(*m));
  }
  // The destructor body runs before members are destroyed, so the storage behind m is still alive
  // during the close.
  ~OfflineModel() { nv_offline_model_close(m.get()); }
  nv_offline_model* get() { return m.get(); }
  nv_offline_model* operator->() { return m.get(); }
  std::unique_ptr<nv_offline_model> m;
};

// A failed preflight is recorded but does not stop the test, because fatal assertions need a void
// function. The caller then goes on with whatever the record holds.
nv_model_preflight preflightOf(const nv::test::FixtureFiles& files) {
  nv_model_preflight pf{};
  EXPECT_EQ(nv_model_preflight_manifest(files.modelRoot.c_str(), files.manifestText.data(),
                                        files.manifestText.size(), &pf),
            0);
  return pf;
}

TEST(OfflineDenoise, MissingArgumentsFail) {
  std::vector<float> in(kHop, 0.0f), out(kHop);
  nv_dsp_config config{};
  // The odd starting value shows that a failing call leaves the count alone; zero could not be
  // told from a reset.
  uint32_t written = 7;
  EXPECT_EQ(nv_offline_denoise(nullptr, kHop, &config, out.data(), kHop, &written), -1);
  EXPECT_EQ(nv_offline_denoise(in.data(), kHop, nullptr, out.data(), kHop, &written), -1);
  EXPECT_EQ(nv_offline_denoise(in.data(), kHop, &config, nullptr, kHop, &written), -1);
  EXPECT_EQ(nv_offline_denoise(in.data(), kHop, &config, out.data(), kHop, nullptr), -1);
  EXPECT_EQ(written, 7u);
}

TEST(OfflineDenoise, LessThanOneHopWritesNothing) {
  std::vector<float> in(479, 0.5f), out(kHop, 9.0f);
  nv_dsp_config config{};
  uint32_t written = 7;
  // 479 / 480 gives no whole hop, which counts as success with a count of 0, not as an error. The
  // two null arguments show that the activity flags and the stats are optional.
  EXPECT_EQ(
      nv_offline_denoise_ex(in.data(), 479, &config, out.data(), kHop, &written, nullptr, nullptr),
      0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(out, std::vector<float>(kHop, 9.0f));
}

TEST(OfflineDenoise, InferenceDisabledCopiesEveryHopAndNoneIsActive) {
  const std::vector<float> in = nv::test::seededNoise(kHop * 5 + 100, 1);
  std::vector<float> out(in.size(), 9.0f);
  // std::vector<bool> packs its bits and offers no bool array, so bytes serve as storage. They
  // start at 1 so that a false flag must have been written by the call.
  std::vector<uint8_t> activeStore(5, 1);
  bool* active = reinterpret_cast<bool*>(activeStore.data());
  nv_dsp_config config{};
  nv_dsp_stats stats{};
  uint32_t written = 0;
  ASSERT_EQ(nv_offline_denoise_ex(in.data(), static_cast<uint32_t>(in.size()), &config, out.data(),
                                  static_cast<uint32_t>(out.size()), &written, active, &stats),
            0);
  // The input has 5 * 480 + 100 = 2500 samples, so 2400 are written and out[2400] still holds the
  // 9.0 fill.
  EXPECT_EQ(written, kHop * 5);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), written * sizeof(float)), 0);
  EXPECT_EQ(out[written], 9.0f);  // the remainder is not processed
  for (int h = 0; h < 5; ++h) EXPECT_FALSE(active[h]) << h;
  EXPECT_EQ(stats.hops_in, 5u);
  EXPECT_EQ(stats.passthrough_hops, 5u);
  EXPECT_STREQ(nv_dsp_reason_name(stats.reason), "inference_disabled");
}

TEST(OfflineDenoise, OutputStopsAtTheLastWholeHopThatFits) {
  const std::vector<float> in = nv::test::seededNoise(kHop * 4, 2);
  std::vector<float> out(kHop * 3, 9.0f);
  nv_dsp_config config{};
  uint32_t written = 0;
  // A stated capacity of 960 + 479 = 1439 samples holds two whole hops, although the input has
  // four. The real buffer has 1440, so reading the sample after the second hop stays in bounds.
  ASSERT_EQ(nv_offline_denoise(in.data(), kHop * 4, &config, out.data(), kHop * 2 + 479, &written),
            0);
  EXPECT_EQ(written, kHop * 2);
  EXPECT_EQ(out[kHop * 2], 9.0f);
}

class OfflineModelSizes : public ::testing::TestWithParam<uint32_t> {
 protected:
  ModelFolder folder_;
};

// An identity model gives the input one hop late once the pre-roll is over; the pre-roll hops
// come out dry. 161 bins is a 16 kHz model (resampled), 481 a 48 kHz one.
TEST_P(OfflineModelSizes, IdentityModelReturnsTheInputOneHopLate) {
  const uint32_t bins = GetParam();
  const nv_model_preflight pf = preflightOf(folder_.add(ModelVariant::Identity, bins));
  OfflineModel model;
  const char* error = "";
  ASSERT_EQ(nv_offline_model_open(&pf, kNoLimit, nullptr, model.get(), &error), 0) << error;
  EXPECT_EQ(model->config.lookahead_frames, 2u);
  // The bin count is n_fft / 2 + 1: 320 gives 161 and 960 gives 481.
  EXPECT_EQ(model->config.model_n_fft, bins == 161 ? 320u : 960u);

  const std::vector<float> in = nv::test::sine(kHop * 20, 300.0, 48000.0, 0.3f);
  std::vector<float> out(in.size());
  std::vector<uint8_t> activeStore(20);
  bool* active = reinterpret_cast<bool*>(activeStore.data());
  nv_dsp_stats stats{};
  uint32_t written = 0;
  ASSERT_EQ(
      nv_offline_denoise_ex(in.data(), static_cast<uint32_t>(in.size()), &model->config, out.data(),
                            static_cast<uint32_t>(out.size()), &written, active, &stats),
      0);
  ASSERT_EQ(written, in.size());
  // Hops 0 to 2 are dry and 3 to 19 come from the model, which makes the 17 active hops counted
  // below.
  for (int h = 0; h < 20; ++h) EXPECT_EQ(active[h], h >= 3) << h;
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 3 * kHop * sizeof(float)), 0);
  EXPECT_EQ(stats.active_hops, 17u);
  // There is one frame fewer than there are hops, since the first hop only fills the analysis
  // window.
  EXPECT_EQ(stats.spectral_frames, 19u);
  EXPECT_EQ(stats.resampled_hops, bins == 161 ? 20u : 0u);

  double err = 0.0, ref = 0.0;
  // Hop 3 is the first active one, but the comparison starts at hop 4, past the change from dry to
  // model output. Each output sample is held against the input 480 samples earlier.
  for (size_t i = 4 * kHop; i < in.size(); ++i) {
    err += (out[i] - in[i - kHop]) * (out[i] - in[i - kHop]);
    ref += in[i - kHop] * in[i - kHop];
  }
  // This is an energy ratio: -30 dB allows an error of one thousandth of the signal, which leaves
  // room for resampling, and -90 dB one billionth. An exact match gives minus infinity and passes
  // too.
  EXPECT_LT(10.0 * std::log10(err / ref), bins == 161 ? -30.0 : -90.0);
}

// Running a buffer in pieces (as the command-line tool does for progress) gives exactly the
// result of one call: all state lives in the pipeline and the engine.
TEST_P(OfflineModelSizes, ChunkedRunEqualsOneRun) {
  const uint32_t bins = GetParam();
  const nv_model_preflight pf = preflightOf(folder_.add(ModelVariant::RecurrentGain, bins));
  const std::vector<float> in = nv::test::seededNoise(kHop * 30, 3, 0.2f);
  std::vector<float> whole(in.size()), pieces(in.size());
  uint32_t written = 0;
  {
    // Each run opens its own model in its own scope, so the second cannot inherit state from the
    // first.
    OfflineModel model;
    ASSERT_EQ(nv_offline_model_open(&pf, 12.0f, nullptr, model.get(), nullptr), 0);
    ASSERT_EQ(
        nv_offline_denoise(in.data(), kHop * 30, &model->config, whole.data(), kHop * 30, &written),
        0);
  }
  {
    OfflineModel model;
    ASSERT_EQ(nv_offline_model_open(&pf, 12.0f, nullptr, model.get(), nullptr), 0);
    // Pieces start at hops 0, 7, 14, 21 and 28, and the last has only 2 hops. The same config goes
    // into each call, which is what carries the stream across the cuts.
    for (uint32_t start = 0; start < 30; start += 7) {
      const uint32_t hops = std::min(7u, 30 - start);
      ASSERT_EQ(nv_offline_denoise(in.data() + start * kHop, hops * kHop, &model->config,
                                   pieces.data() + start * kHop, hops * kHop, &written),
                0);
      ASSERT_EQ(written, hops * kHop);
    }
  }
  EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), whole.size() * sizeof(float)), 0);
  // Without this check, two runs that merely copied the input would also count as equal.
  EXPECT_NE(std::memcmp(whole.data(), in.data(), whole.size() * sizeof(float)), 0);
}

// The generator names the cases bins161 and bins481, using only characters that GoogleTest accepts
// in a test name.
INSTANTIATE_TEST_SUITE_P(Bins, OfflineModelSizes, ::testing::Values(161u, 481u),
                         [](const auto& p) { return "bins" + std::to_string(p.param); });

TEST(OfflineModelOpen, ModelThatDoesNotLoadIsALoadError) {
  ModelFolder folder;
  const nv_model_preflight pf = preflightOf(folder.add(ModelVariant::ThreeInputs, 481));
  OfflineModel model;
  const char* error = nullptr;
  EXPECT_EQ(nv_offline_model_open(&pf, kNoLimit, nullptr, model.get(), &error), -1);
  EXPECT_STREQ(error, "load");
  // After a failed open the record holds no engine and no ready pipeline, so the destructor can
  // still close it.
  EXPECT_EQ(model->engine, nullptr);
  EXPECT_FALSE(model->pipeline.ready);
  EXPECT_EQ(nv_offline_model_open(nullptr, kNoLimit, nullptr, model.get(), &error), -1);
  nv_offline_model_close(nullptr);
}

TEST(OfflineModelOpen, TuningIsCopiedAndUsedForTheGate) {
  ModelFolder folder;
  const nv_model_preflight pf = preflightOf(folder.add(ModelVariant::Identity, 481));
  nv_dsp_tuning tuning = k_default_tuning;
  tuning.gate_hold_hops = 3;
  OfflineModel model;
  ASSERT_EQ(nv_offline_model_open(&pf, kNoLimit, &tuning, model.get(), nullptr), 0);
  tuning.gate_hold_hops = 500;  // the model keeps its own copy
  // Reading 3 after the caller's struct changed to 500 proves that the config does not point at
  // the caller's tuning.
  EXPECT_EQ(model->config.tuning->gate_hold_hops, 3u);
  EXPECT_EQ(model->config.processor_context, model->engine);
}

}  // namespace
