#include "Engine/hop_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "Support/signals.h"

namespace {

TEST(HopResamplerTaps, MatchTheGoldenTableWithExactZeros) {
  const float golden[16] = {0.0f,          0.0017693f,    0.002534178f, 0.0f,
                            -0.005806374f, -0.008527021f, 0.0f,         0.01691365f,
                            0.02310874f,   0.0f,          -0.04236004f, -0.05830007f,
                            0.0f,          0.1320631f,    0.2723002f,   0.3326087f};
  for (uint32_t p = 0; p < 16; ++p) {
    // The golden values carry 7 digits.
    EXPECT_NEAR(k_downsample_taps[p], golden[p], 6e-8f) << p;
    EXPECT_EQ(k_downsample_taps[p], k_downsample_taps[30 - p]) << "symmetry at " << p;
  }
  for (uint32_t p : {0u, 3u, 6u, 9u, 12u, 18u, 21u, 24u, 27u, 30u}) {
    EXPECT_EQ(k_downsample_taps[p], 0.0f) << p;  // exactly, not merely small
  }
  const double sum = std::accumulate(k_downsample_taps, k_downsample_taps + 31, 0.0);
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(HopResampler, OnlyFortyEightToSixteenIsSupported) {
  struct Case {
    uint32_t inRate, modelRate, inHop, modelHop;
    bool supported;
  };
  const Case cases[] = {{48000, 16000, 480, 160, true},  {48000, 48000, 480, 480, false},
                        {48000, 16000, 480, 320, false}, {44100, 16000, 441, 160, false},
                        {48000, 24000, 480, 240, false}, {16000, 48000, 160, 480, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(nv_resample_hop_supported(c.inRate, c.modelRate, c.inHop, c.modelHop), c.supported)
        << c.inRate << "/" << c.inHop << " -> " << c.modelRate << "/" << c.modelHop;
  }
}

TEST(HopResampler, MissingPointersFail) {
  std::vector<float> a(480, 0.0f), b(480, 0.0f);
  EXPECT_EQ(nv_resample_48k_to_16k_hop(nullptr, b.data()), -1);
  EXPECT_EQ(nv_resample_48k_to_16k_hop(a.data(), nullptr), -1);
  EXPECT_EQ(nv_resample_16k_to_48k_hop(nullptr, b.data()), -1);
  EXPECT_EQ(nv_resample_16k_to_48k_hop(a.data(), nullptr), -1);
}

TEST(HopResampler, ConstantHopSurvivesBothDirections) {
  for (float value : {0.0f, 0.3f, -0.77f, 1.0f}) {
    std::vector<float> in(480, value), mid(160), out(480);
    ASSERT_EQ(nv_resample_48k_to_16k_hop(in.data(), mid.data()), 0);
    for (float v : mid) ASSERT_NEAR(v, value, 1e-6f) << value;
    ASSERT_EQ(nv_resample_16k_to_48k_hop(mid.data(), out.data()), 0);
    for (float v : out) ASSERT_NEAR(v, value, 1e-6f) << value;
  }
}

TEST(HopResampler, DecimatorIsCentredOnEveryThirdSample) {
  // An impulse at input 3j shows the whole centre tap at output j and nothing delayed.
  std::vector<float> in(480, 0.0f), out(160);
  in[150] = 1.0f;
  ASSERT_EQ(nv_resample_48k_to_16k_hop(in.data(), out.data()), 0);
  EXPECT_EQ(out[50], k_downsample_taps[15]);
  EXPECT_EQ(out[49], k_downsample_taps[12]);  // exact zero: neighbours of an on-grid impulse
  EXPECT_EQ(out[51], k_downsample_taps[18]);
  EXPECT_EQ(out[45], k_downsample_taps[0]);
}

TEST(HopResampler, HopEdgesSeeRepeatedEndSamples) {
  // A hop that is constant except far from its edges: edge outputs equal the constant, so
  // nothing of a neighbouring hop (or of zero padding) leaks in.
  std::vector<float> in(480, 0.5f), out(160);
  in[240] = -1.0f;
  ASSERT_EQ(nv_resample_48k_to_16k_hop(in.data(), out.data()), 0);
  EXPECT_NEAR(out[0], 0.5f, 1e-6f);
  EXPECT_NEAR(out[159], 0.5f, 1e-6f);
}

TEST(HopResampler, PassesSpeechBandAndStopsAboveEightKilohertz) {
  // Interior outputs (away from the hop edges) of a 1 kHz sine follow the sine at 16 kHz; a
  // 12 kHz tone is strongly attenuated.
  const std::vector<float> low = nv::test::sine(480, 1000.0, 48000.0);
  std::vector<float> out(160);
  ASSERT_EQ(nv_resample_48k_to_16k_hop(low.data(), out.data()), 0);
  for (uint32_t j = 10; j < 150; ++j) {
    const float expected =
        0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * j / 16000.0));
    ASSERT_NEAR(out[j], expected, 0.01f) << j;
  }
  const std::vector<float> high = nv::test::sine(480, 12000.0, 48000.0);
  ASSERT_EQ(nv_resample_48k_to_16k_hop(high.data(), out.data()), 0);
  for (uint32_t j = 10; j < 150; ++j) ASSERT_LT(std::fabs(out[j]), 0.02f) << j;
}

TEST(HopResampler, UpsamplerKeepsSamplesAndInterpolatesLinearly) {
  const std::vector<float> in = nv::test::seededNoise(160, 3);
  std::vector<float> out(480);
  ASSERT_EQ(nv_resample_16k_to_48k_hop(in.data(), out.data()), 0);
  for (uint32_t j = 0; j + 1 < 160; ++j) {
    EXPECT_EQ(out[3 * j], in[j]);
    EXPECT_NEAR(out[3 * j + 1], (2.0 * in[j] + in[j + 1]) / 3.0, 1e-7) << j;
    EXPECT_NEAR(out[3 * j + 2], (in[j] + 2.0 * in[j + 1]) / 3.0, 1e-7) << j;
  }
}

// The last two samples hold in[159]. fma(2, a, a) / 3 can land one unit in the last place off
// for some values, so the check allows exactly that.
TEST(HopResampler, LastTwoUpsampledSamplesEqualTheLastInputWithinOneUlp) {
  uint32_t inexact = 0;
  for (uint32_t seed = 0; seed < 200; ++seed) {
    const std::vector<float> in = nv::test::seededNoise(160, seed, 1.0f);
    std::vector<float> out(480);
    ASSERT_EQ(nv_resample_16k_to_48k_hop(in.data(), out.data()), 0);
    const float last = in[159];
    EXPECT_EQ(out[477], last);
    for (uint32_t i : {478u, 479u}) {
      const float lo = std::nextafter(last, -INFINITY);
      const float hi = std::nextafter(last, INFINITY);
      ASSERT_GE(out[i], lo) << "seed " << seed;
      ASSERT_LE(out[i], hi) << "seed " << seed;
      if (out[i] != last) ++inexact;
    }
  }
  // The tolerance is needed in practice, not just in theory.
  EXPECT_GT(inexact, 0u);
}

}  // namespace
