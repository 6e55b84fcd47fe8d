/*
 * Drives the model pipeline with short runs of audio and checks the spectra, the look-back and the
 * audio that come out. A pipeline must be initialised first; its first hop only primes it and
 * returns 0, and each later hop returns 1 with a spectrum that can be looked up again by lag or
 * handed to synthesis. Reset leads back to the priming step, while destroy makes further hops and
 * synthesis fail. The parameterised tests run on direct and resampled geometries alike, and the
 * others fix one geometry to check exact states and counts.
 */
#include "Engine/model_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "Engine/hop_resampler.h"
#include "Support/alloc_guard.h"
#include "Support/signals.h"

namespace {

// 10 ms at 48000 Hz, for the tests that fix their input rate. The parameterised tests take the hop
// from their geometry instead, as it can also be 160.
constexpr uint32_t kHop = 480;

// In the accepted sets the two hops last equally long, 480 / 48000 = 160 / 16000 = 10 ms, and nFft
// is twice the model hop, since a frame is made of the previous and the current hop.
struct Geometry {
  uint32_t inRate, inHop, modelRate, modelHop, nFft;
};

// The pipeline is large (history of five 481-bin spectra): keep it off the test's stack.
struct PipelineOwner {
  // All bytes zero stands for a pipeline that was never initialised: ready is false, so hops and
  // synthesis are refused until init succeeds.
  PipelineOwner() : p(std::make_unique<nv_model_pipeline>()) {
    std::memset(p.get(), 0, sizeof(*p));
  }
  // Runs after every test, also when init was refused or the test has already destroyed the
  // pipeline, so destroy must cope with both. The memory itself is freed afterwards by the
  // unique_ptr member.
  ~PipelineOwner() { nv_model_pipeline_destroy(p.get()); }
  nv_model_pipeline* get() { return p.get(); }
  nv_model_pipeline* operator->() { return p.get(); }
  std::unique_ptr<nv_model_pipeline> p;
};

TEST(ModelPipelineInit, AcceptsDirectAndResampledGeometriesOnly) {
  struct Case {
    Geometry g;
    int result;
    bool resampling;
  };
  // Fitting hops and sizes are not enough: 24000/240/480 and 44100/441/882 also have 10 ms hops
  // and a doubled nFft, and are refused for their rates. 48000/240/480 fails because its model hop
  // lasts only 5 ms against 10 ms of input, and 16000/160/960 because 960 is not twice 160.
  const Case cases[] = {
      {{48000, 480, 48000, 480, 960}, 0, false},  {{48000, 480, 16000, 160, 320}, 0, true},
      {{16000, 160, 16000, 160, 320}, 0, false},  {{48000, 480, 16000, 160, 960}, -1, false},
      {{48000, 480, 24000, 240, 480}, -1, false}, {{48000, 480, 44100, 441, 882}, -1, false},
      {{48000, 480, 48000, 480, 480}, -1, false}, {{48000, 480, 48000, 512, 1024}, -1, false},
      {{48000, 480, 48000, 240, 480}, -1, false}, {{0, 0, 0, 0, 0}, -1, false},
  };
  for (const Case& c : cases) {
    PipelineOwner p;
    p->input_rate_hz = 1234;  // marks an untouched pipeline
    const int r = nv_model_pipeline_init(p.get(), c.g.inRate, c.g.inHop, c.g.modelRate,
                                         c.g.modelHop, c.g.nFft);
    EXPECT_EQ(r, c.result) << c.g.modelRate << "/" << c.g.modelHop << "/" << c.g.nFft;
    if (r == 0) {
      EXPECT_TRUE(p->ready);
      EXPECT_EQ(p->resampling, c.resampling);
      EXPECT_EQ(p->n_fft, c.g.nFft);
      // A real signal of nFft samples has nFft / 2 + 1 distinct bins: 481 for 960 and 161 for 320.
      EXPECT_EQ(nv_model_pipeline_bin_count(p.get()), c.g.nFft / 2 + 1);
    } else {
      EXPECT_EQ(p->input_rate_hz, 1234u) << "a refused geometry must leave the pipeline as it was";
      EXPECT_FALSE(p->ready);
    }
  }
  EXPECT_EQ(nv_model_pipeline_init(nullptr, 48000, 480, 48000, 480, 960), -1);
}

TEST(ModelPipelineInit, FrameRejectsBadSizesAndHops) {
  nv_model_frame frame{};
  EXPECT_EQ(nv_model_frame_init(&frame, 960, 480), 0);
  EXPECT_EQ(nv_model_frame_init(&frame, 320, 160), 0);
  // The hop must be half the size, which 240 is not. The next size, 512, is refused although its
  // hop is exactly half.
  EXPECT_EQ(nv_model_frame_init(&frame, 960, 240), -1);
  EXPECT_EQ(nv_model_frame_init(&frame, 512, 256), -1);
  EXPECT_EQ(nv_model_frame_init(nullptr, 960, 480), -1);
  frame.primed = true;
  EXPECT_EQ(nv_model_frame_reset(&frame), 0);
  EXPECT_FALSE(frame.primed);
  // The value comes from the last accepted init, 320/160. The refused calls after it have not
  // changed the hop, and reset clears the primed flag but keeps the geometry.
  EXPECT_EQ(frame.frame_hop, 160u);
}

class PipelineGeometry : public ::testing::TestWithParam<Geometry> {
 protected:
  void SetUp() override {
    const Geometry g = GetParam();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a pipeline
    // that was not initialised or with bins_ still 0.
    ASSERT_EQ(nv_model_pipeline_init(p_.get(), g.inRate, g.inHop, g.modelRate, g.modelHop, g.nFft),
              0);
    bins_ = nv_model_pipeline_bin_count(p_.get());
  }
  uint32_t inHop() const { return GetParam().inHop; }

  PipelineOwner p_;
  uint32_t bins_ = 0;
};

TEST_P(PipelineGeometry, FirstHopPrimesAndSecondGivesASpectrum) {
  const std::vector<float> hop = nv::test::seededNoise(inHop(), 1);
  // Filled with 7 so that the first hop can be shown to leave the output alone and the second to
  // write it.
  std::vector<float> re(bins_, 7.0f), im(bins_, 7.0f);
  EXPECT_EQ(nv_model_pipeline_process_hop(p_.get(), hop.data(), re.data(), im.data()), 0);
  EXPECT_EQ(re, std::vector<float>(bins_, 7.0f));
  EXPECT_EQ(nv_model_pipeline_process_hop(p_.get(), hop.data(), re.data(), im.data()), 1);
  EXPECT_NE(re, std::vector<float>(bins_, 7.0f));
  // Counts spectra and not hops: two hops seen give one frame analysed and one history entry. The
  // resampler, in contrast, also runs for the priming hop, hence 2 below.
  EXPECT_EQ(p_->history_count, 1u);
  EXPECT_EQ(p_->frame.frames_analysed, 1u);
  EXPECT_EQ(p_->hops_seen, 2u);
  EXPECT_EQ(p_->hops_resampled, p_->resampling ? 2u : 0u);
}

TEST_P(PipelineGeometry, SpectrumIsTheWindowedTransformOfPreviousAndCurrentHop) {
  // A tone and then noise: with two different hops, halves joined in the wrong order would give
  // another spectrum.
  const std::vector<float> a = nv::test::sine(inHop(), 440.0, GetParam().inRate);
  const std::vector<float> b = nv::test::seededNoise(inHop(), 2);
  std::vector<float> re(bins_), im(bins_);
  ASSERT_EQ(nv_model_pipeline_process_hop(p_.get(), a.data(), re.data(), im.data()), 0);
  ASSERT_EQ(nv_model_pipeline_process_hop(p_.get(), b.data(), re.data(), im.data()), 1);

  const uint32_t modelHop = GetParam().modelHop;
  // One frame is two model hops, for example 2 * 160 = 320 samples, with the older hop in front.
  std::vector<float> frame(2 * modelHop), fullRe(2 * modelHop), fullIm(2 * modelHop);
  if (p_->resampling) {
    // Each hop is resampled on its own, with no state carried over, so two separate calls rebuild
    // what the pipeline saw: 480 samples in and 160 out, twice.
    ASSERT_EQ(nv_resample_48k_to_16k_hop(a.data(), frame.data()), 0);
    ASSERT_EQ(nv_resample_48k_to_16k_hop(b.data(), frame.data() + modelHop), 0);
  } else {
    std::copy(a.begin(), a.end(), frame.begin());
    std::copy(b.begin(), b.end(), frame.begin() + modelHop);
  }
  // Uses the pipeline's own plan but returns the full transform. Only the first bins_ values are
  // compared, as the rest mirrors them for real input.
  ASSERT_EQ(nv_stft_analyze_ref(&p_->frame.plan, frame.data(), fullRe.data(), fullIm.data()), 0);
  for (uint32_t k = 0; k < bins_; ++k) {
    ASSERT_NEAR(re[k], fullRe[k], 1e-4f) << k;
    ASSERT_NEAR(im[k], fullIm[k], 1e-4f) << k;
  }
}

TEST_P(PipelineGeometry, LookBackFollowsTheRunningNumber) {
  std::vector<float> re(bins_), im(bins_), got(bins_), gotIm(bins_);
  // produced[i] keeps the spectrum of the i-th hop after the priming one. While hop i is the
  // newest, lag n must return produced[i - n], and it must fail when n is larger than i.
  std::vector<std::vector<float>> produced;
  const std::vector<float> prime = nv::test::seededNoise(inHop(), 100);
  ASSERT_EQ(nv_model_pipeline_process_hop(p_.get(), prime.data(), re.data(), im.data()), 0);
  EXPECT_FALSE(nv_model_pipeline_get_aligned_noisy(p_.get(), 0, got.data(), gotIm.data(), bins_));
  for (uint32_t i = 0; i < 10; ++i) {
    // A new seed for every hop makes the spectra differ, so a wrong lag cannot match by chance.
    const std::vector<float> hop = nv::test::seededNoise(inHop(), 101 + i);
    ASSERT_EQ(nv_model_pipeline_process_hop(p_.get(), hop.data(), re.data(), im.data()), 1);
    produced.push_back(re);
    if (i == 0) {
      ASSERT_TRUE(
          nv_model_pipeline_get_aligned_noisy(p_.get(), 0, got.data(), gotIm.data(), bins_));
      EXPECT_EQ(got, re);
      EXPECT_EQ(gotIm, im);
      EXPECT_FALSE(
          nv_model_pipeline_get_aligned_noisy(p_.get(), 1, got.data(), gotIm.data(), bins_));
    }
    if (i == 4) {  // five spectra: lag 4 is the first
      ASSERT_TRUE(
          nv_model_pipeline_get_aligned_noisy(p_.get(), 4, got.data(), gotIm.data(), bins_));
      EXPECT_EQ(got, produced[0]);
    }
    if (i == 7) {  // eight spectra: lag 8, the longest lookahead, is not there yet
      EXPECT_FALSE(
          nv_model_pipeline_get_aligned_noisy(p_.get(), 8, got.data(), gotIm.data(), bins_));
    }
    if (i == 8) {  // nine spectra: lag 8 is the first
      ASSERT_TRUE(
          nv_model_pipeline_get_aligned_noisy(p_.get(), 8, got.data(), gotIm.data(), bins_));
      EXPECT_EQ(got, produced[0]);
    }
  }
  // Ten spectra: every lag up to 8 names its own spectrum, the ring having wrapped.
  for (uint32_t lag = 0; lag <= 8; ++lag) {
    ASSERT_TRUE(
        nv_model_pipeline_get_aligned_noisy(p_.get(), lag, got.data(), gotIm.data(), bins_));
    // Lag 0 is produced[9] and lag 8 is produced[1], so the history has to hold at least nine
    // spectra at a time.
    EXPECT_EQ(got, produced[9 - lag]) << lag;
  }

  // Invalid requests write nothing.
  std::fill(got.begin(), got.end(), 9.0f);
  // 482 is one more than the largest bin count, so the buffers are big enough for every count
  // tried below, and a wrong write would show up as a changed value and not run past the end.
  std::vector<float> big(482, 9.0f), bigIm(482, 9.0f);
  // Ten spectra have been made, so lag 9 is refused for exceeding the limit of 8 and not because
  // history is still short.
  EXPECT_FALSE(nv_model_pipeline_get_aligned_noisy(p_.get(), 9, got.data(), gotIm.data(), bins_));
  EXPECT_FALSE(nv_model_pipeline_get_aligned_noisy(p_.get(), 0, got.data(), gotIm.data(), 0));
  EXPECT_FALSE(nv_model_pipeline_get_aligned_noisy(p_.get(), 0, big.data(), bigIm.data(),
                                                   bins_ == 161 ? 481 : 161));
  EXPECT_FALSE(nv_model_pipeline_get_aligned_noisy(p_.get(), 0, big.data(), bigIm.data(), 482));
  EXPECT_FALSE(nv_model_pipeline_get_aligned_noisy(p_.get(), 0, nullptr, gotIm.data(), bins_));
  EXPECT_FALSE(nv_model_pipeline_get_aligned_noisy(nullptr, 0, got.data(), gotIm.data(), bins_));
  EXPECT_EQ(got, std::vector<float>(bins_, 9.0f));
  EXPECT_EQ(big, std::vector<float>(482, 9.0f));
}

// Runs `hops` hops of `input` through analysis, an identity processor and synthesis.
std::vector<float> identityRun(nv_model_pipeline* p, const std::vector<float>& input,
                               uint32_t hop) {
  // The input length must be a multiple of the hop, or the last round would read beyond its end.
  // Hop 0 only primes, so the first hop of the output keeps its zeros. The output is as long as
  // the input even in resampled mode, where synthesis returns 480 samples for a model hop of 160.
  const uint32_t bins = nv_model_pipeline_bin_count(p);
  std::vector<float> re(bins), im(bins), out(input.size(), 0.0f);
  for (size_t h = 0; h * hop < input.size(); ++h) {
    const int r = nv_model_pipeline_process_hop(p, input.data() + h * hop, re.data(), im.data());
    EXPECT_GE(r, 0);
    if (r == 1) {
      EXPECT_EQ(nv_model_pipeline_synthesize_hop(p, re.data(), im.data(), out.data() + h * hop), 0);
    }
  }
  return out;
}

TEST(ModelPipelineIdentity, DirectModeReturnsEachHopOneHopLater) {
  PipelineOwner p;
  ASSERT_EQ(nv_model_pipeline_init(p.get(), 48000, 480, 48000, 480, 960), 0);
  const std::vector<float> input = nv::test::seededNoise(kHop * 20, 9);
  const std::vector<float> out = identityRun(p.get(), input, kHop);
  // Hop 1 is the first synthesis (no earlier second half); from hop 2 on out[h] = in[h - 1].
  for (size_t i = 2 * kHop; i < input.size(); ++i) {
    ASSERT_NEAR(out[i], input[i - kHop], 1e-5f) << i;
  }
  // Twenty hops less the priming one.
  EXPECT_EQ(p->frame.frames_synthesized, 19u);
  EXPECT_TRUE(p->frame.synthesized);
}

TEST(ModelPipelineIdentity, ResampledModeReturnsSpeechBandSignalOneHopLater) {
  PipelineOwner p;
  ASSERT_EQ(nv_model_pipeline_init(p.get(), 48000, 480, 16000, 160, 320), 0);
  // A 300 Hz tone is well inside the pass band; hop-edge effects of the stateless resampler
  // and linear interpolation keep the match approximate.
  const std::vector<float> input = nv::test::sine(kHop * 20, 300.0, 48000.0);
  const std::vector<float> out = identityRun(p.get(), input, kHop);
  double err = 0.0, ref = 0.0;
  for (size_t i = 2 * kHop; i < input.size(); ++i) {
    err += (out[i] - input[i - kHop]) * (out[i] - input[i - kHop]);
    ref += input[i - kHop] * input[i - kHop];
  }
  // Compares error energy with signal energy: -30 dB means the error stays below a thousandth of
  // the signal.
  EXPECT_LT(10.0 * std::log10(err / ref), -30.0);
  EXPECT_EQ(p->hops_resampled, 20u);
}

TEST(ModelPipelineSynthesis, ZeroSpectrumOutputsThePendingOverlapAndClearsIt) {
  PipelineOwner p;
  ASSERT_EQ(nv_model_pipeline_init(p.get(), 48000, 480, 48000, 480, 960), 0);
  const std::vector<float> hop = nv::test::seededNoise(kHop, 4);
  std::vector<float> re(481), im(481), out(kHop);
  nv_model_pipeline_process_hop(p.get(), hop.data(), re.data(), im.data());
  ASSERT_EQ(nv_model_pipeline_process_hop(p.get(), hop.data(), re.data(), im.data()), 1);
  ASSERT_EQ(nv_model_pipeline_synthesize_hop(p.get(), re.data(), im.data(), out.data()), 0);
  // Copied at once because the next synthesis overwrites the overlap, the second half of the last
  // frame that waits for the following one.
  const std::vector<float> pending(p->frame.overlap, p->frame.overlap + kHop);
  // With an empty overlap the checks below would hold without proving anything.
  ASSERT_NE(pending, std::vector<float>(kHop, 0.0f));

  const std::vector<float> zero(481, 0.0f);
  ASSERT_EQ(nv_model_pipeline_synthesize_hop(p.get(), zero.data(), zero.data(), out.data()), 0);
  // Compared exactly and without a tolerance, since a zero spectrum adds nothing to the waiting
  // half. Its own second half is zero as well, which leaves the overlap cleared.
  EXPECT_EQ(out, pending);
  EXPECT_EQ(std::vector<float>(p->frame.overlap, p->frame.overlap + kHop),
            std::vector<float>(kHop, 0.0f));
}

TEST(ModelPipelineSynthesis, RefusedWhenNeverInitialisedOrDestroyed) {
  PipelineOwner p;
  // The 5s show that refused calls write no audio. The same buffer also serves as the input hop
  // for the refused analysis calls.
  std::vector<float> re(481, 0.0f), im(481, 0.0f), out(kHop, 5.0f);
  EXPECT_EQ(nv_model_pipeline_synthesize_hop(p.get(), re.data(), im.data(), out.data()), -1);
  EXPECT_EQ(nv_model_pipeline_process_hop(p.get(), out.data(), re.data(), im.data()), -1);
  ASSERT_EQ(nv_model_pipeline_init(p.get(), 48000, 480, 48000, 480, 960), 0);
  EXPECT_EQ(nv_model_pipeline_synthesize_hop(p.get(), re.data(), nullptr, out.data()), -1);
  nv_model_pipeline_destroy(p.get());
  EXPECT_FALSE(p->ready);
  EXPECT_EQ(p->n_fft, 960u);  // destroy keeps the geometry
  EXPECT_EQ(nv_model_pipeline_synthesize_hop(p.get(), re.data(), im.data(), out.data()), -1);
  EXPECT_EQ(nv_model_pipeline_process_hop(p.get(), out.data(), re.data(), im.data()), -1);
  EXPECT_EQ(out, std::vector<float>(kHop, 5.0f));
  nv_model_pipeline_destroy(p.get());  // twice is harmless
  nv_model_pipeline_destroy(nullptr);
  // Unlike init, reset takes a null pointer as nothing to do and reports success.
  EXPECT_EQ(nv_model_pipeline_reset(nullptr), 0);
}

TEST(ModelPipelineReset, StartsAfreshWithTheSameGeometry) {
  PipelineOwner p;
  ASSERT_EQ(nv_model_pipeline_init(p.get(), 48000, 480, 16000, 160, 320), 0);
  const std::vector<float> hop = nv::test::seededNoise(kHop, 8);
  std::vector<float> re(161), im(161), out(kHop);
  // Two hops and one synthesis move the pipeline away from its starting state, so the primed flag,
  // the counters, the history and the overlap all have something to reset.
  nv_model_pipeline_process_hop(p.get(), hop.data(), re.data(), im.data());
  nv_model_pipeline_process_hop(p.get(), hop.data(), re.data(), im.data());
  nv_model_pipeline_synthesize_hop(p.get(), re.data(), im.data(), out.data());
  // Set by hand so that these fields certainly differ from the zero and false values expected
  // after the reset.
  p->gate_ready = true;
  p->gate_gain = 0.5f;
  p->fade_out_pending = true;
  p->last_model_gain = 0.25f;

  ASSERT_EQ(nv_model_pipeline_reset(p.get()), 0);
  EXPECT_TRUE(p->ready);
  EXPECT_TRUE(p->resampling);
  EXPECT_EQ(p->model_rate_hz, 16000u);
  EXPECT_FALSE(p->frame.primed);
  EXPECT_FALSE(p->frame.synthesized);
  EXPECT_EQ(p->history_count, 0u);
  EXPECT_EQ(p->hops_seen, 0u);
  EXPECT_FALSE(p->gate_ready);
  EXPECT_EQ(p->gate_gain, 0.0f);
  EXPECT_FALSE(p->fade_out_pending);
  EXPECT_EQ(p->last_model_gain, 0.0f);
  // The overlap is kept at the model rate, so one hop of it is 160 samples here and not 480.
  EXPECT_EQ(std::vector<float>(p->frame.overlap, p->frame.overlap + 160),
            std::vector<float>(160, 0.0f));
  // Returns 0 again: the hop from before the reset must not serve as the older half of a new
  // frame.
  EXPECT_EQ(nv_model_pipeline_process_hop(p.get(), hop.data(), re.data(), im.data()), 0);
}

TEST_P(PipelineGeometry, HopAllocatesNothing) {
  const std::vector<float> hop = nv::test::seededNoise(inHop(), 6);
  std::vector<float> re(bins_), im(bins_), old(bins_), oldIm(bins_), out(inHop());
  // Opened after the vectors have been allocated, so what it counts comes from the pipeline calls
  // in the loop.
  nv::test::RealTimeScope scope;
  // The first round only primes; the other seven go through analysis, look-back and synthesis.
  for (int i = 0; i < 8; ++i) {
    if (nv_model_pipeline_process_hop(p_.get(), hop.data(), re.data(), im.data()) == 1) {
      nv_model_pipeline_get_aligned_noisy(p_.get(), 0, old.data(), oldIm.data(), bins_);
      nv_model_pipeline_synthesize_hop(p_.get(), re.data(), im.data(), out.data());
    }
  }
  EXPECT_EQ(scope.allocations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Geometries, PipelineGeometry,
                         ::testing::Values(Geometry{48000, 480, 48000, 480, 960},
                                           Geometry{48000, 480, 16000, 160, 320},
                                           Geometry{16000, 160, 16000, 160, 320}),
                         [](const auto& p) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and needs each to be unique, for example "in48000_model16000_fft320".
                           const Geometry& g = p.param;
                           return "in" + std::to_string(g.inRate) + "_model" +
                                  std::to_string(g.modelRate) + "_fft" + std::to_string(g.nFft);
                         });

}  // namespace
