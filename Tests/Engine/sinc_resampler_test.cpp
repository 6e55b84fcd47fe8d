// The tools' sample-rate converter that brings any file to 48 kHz.
#include "sinc_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include "Support/signals.h"

namespace {

double toneError(const std::vector<float>& out, double hz, double rate, float amplitude,
                 size_t skip) {
  double worst = 0.0;
  for (size_t i = skip; i + skip < out.size(); ++i) {
    const double expected = amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate);
    worst = std::max(worst, std::fabs(out[i] - expected));
  }
  return worst;
}

TEST(SincResampler, EqualRatesReturnTheInput) {
  const std::vector<float> in = nv::test::seededNoise(1000, 1);
  EXPECT_EQ(nv::sound::resample(in, 48000, 48000), in);
  EXPECT_TRUE(nv::sound::resample(in, 0, 48000).empty());
}

TEST(SincResampler, LengthIsTheRoundedUpDuration) {
  const std::vector<float> in(44100, 0.0f);
  EXPECT_EQ(nv::sound::resample(in, 44100, 48000).size(), 48000u);
  EXPECT_EQ(nv::sound::resample(std::vector<float>(7, 0.0f), 44100, 48000).size(), 8u);
  EXPECT_EQ(nv::sound::resample(std::vector<float>(3, 0.0f), 48000, 16000).size(), 1u);
}

TEST(SincResampler, ToneKeepsItsShapeAcrossCommonRates) {
  struct Case {
    uint32_t from, to;
  };
  for (const Case c : {Case{44100, 48000}, Case{8000, 48000}, Case{22050, 48000},
                       Case{96000, 48000}, Case{48000, 16000}}) {
    const std::vector<float> in = nv::test::sine(c.from / 2, 1000.0, c.from, 0.5f);  // 0.5 s
    const std::vector<float> out = nv::sound::resample(in, c.from, c.to);
    // Away from the ends (where the sound is cut off) the tone is reproduced closely.
    EXPECT_LT(toneError(out, 1000.0, c.to, 0.5f, c.to / 50), 2e-3) << c.from << " -> " << c.to;
  }
}

TEST(SincResampler, DownsamplingRemovesWhatTheNewRateCannotHold) {
  const std::vector<float> in = nv::test::sine(48000, 10000.0, 48000.0, 0.5f);
  const std::vector<float> out = nv::sound::resample(in, 48000, 16000);
  double peak = 0.0;
  for (size_t i = 400; i + 400 < out.size(); ++i) peak = std::max(peak, std::fabs(double{out[i]}));
  EXPECT_LT(peak, 1e-3);
}

// A sound fed in blocks of any size, even empty or single samples, converts to exactly what the
// whole sound does, at every common rate: the tool streams long files through it.
TEST(SincResampler, BlocksOfAnySizeGiveExactlyTheWholeSoundsOutput) {
  const std::vector<float> in = nv::test::seededNoise(20000, 7);
  for (const auto& [from, to] : {std::pair{44100u, 48000u}, std::pair{8000u, 48000u},
                                 std::pair{96000u, 48000u}, std::pair{48000u, 48000u}}) {
    const std::vector<float> whole = nv::sound::resample(in, from, to);
    nv::sound::SincResampler resampler(from, to);
    std::vector<float> streamed;
    const size_t sizes[] = {0, 1, 4096, 3, 700, 1, 5000};
    size_t at = 0;
    for (size_t i = 0; at < in.size(); ++i) {
      const size_t n = std::min(sizes[i % std::size(sizes)], in.size() - at);
      resampler.push(std::span(in).subspan(at, n), streamed);
      at += n;
    }
    resampler.finish(streamed);
    ASSERT_EQ(streamed.size(), whole.size()) << from << " -> " << to;
    EXPECT_TRUE(streamed == whole) << from << " -> " << to;
  }
}

}  // namespace
