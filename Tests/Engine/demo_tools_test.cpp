// The demo's noise mixer and SI-SDR measure.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Support/signals.h"
#include "noise_mix.h"
#include "si_sdr.h"

namespace {

using nv::demo::NoiseKind;

// Mean square rather than a sum, so unit RMS reads as 1.0 whatever the length. The sum is kept in
// double so 48000 small squares don't lose precision; an empty vector would give 0/0, which is
// NaN.
double power(const std::vector<float>& x) {
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  return s / static_cast<double>(x.size());
}

// Scaled by the energy of the leading samples only, so lag 0 gives exactly 1 and a long tone of f
// Hz gives about cos(2 pi f lag / rate). Needs a signal that isn't silent and a lag below its
// size, or the result is 0/0.
double correlationAtLag(const std::vector<float>& x, size_t lag) {
  double num = 0.0, den = 0.0;
  for (size_t i = 0; i + lag < x.size(); ++i) {
    num += static_cast<double>(x[i]) * x[i + lag];
    den += static_cast<double>(x[i]) * x[i];
  }
  return num / den;
}

TEST(NoiseMix, KindsByName) {
  EXPECT_EQ(nv::demo::noiseKindFromName("pink"), NoiseKind::Pink);
  EXPECT_EQ(nv::demo::noiseKindFromName("babble"), NoiseKind::Babble);
  // Matching is case-sensitive, and an unknown name gives an empty optional rather than a default
  // kind.
  EXPECT_FALSE(nv::demo::noiseKindFromName("Pink").has_value());
  EXPECT_FALSE(nv::demo::noiseKindFromName("").has_value());
}

TEST(NoiseMix, EveryKindIsDeterministicAndAtUnitRms) {
  const std::vector<float> speech = nv::test::sine(48000, 220.0, 48000.0, 0.3f);
  for (NoiseKind kind : {NoiseKind::White, NoiseKind::Pink, NoiseKind::Babble, NoiseKind::Hum}) {
    const std::vector<float> a = nv::demo::makeNoise(kind, 48000, 48000, 11, speech);
    const std::vector<float> b = nv::demo::makeNoise(kind, 48000, 48000, 11, speech);
    // Only the seed differs from the first two calls, so even hum and babble must depend on it.
    const std::vector<float> c = nv::demo::makeNoise(kind, 48000, 48000, 12, speech);
    EXPECT_EQ(a, b) << static_cast<int>(kind);
    EXPECT_NE(a, c) << static_cast<int>(kind);
    EXPECT_NEAR(power(a), 1.0, 1e-4) << static_cast<int>(kind);
  }
}

TEST(NoiseMix, KindsHaveTheirCharacter) {
  const size_t n = 48000;
  const std::vector<float> white = nv::demo::makeNoise(NoiseKind::White, n, 48000, 1, {});
  const std::vector<float> pink = nv::demo::makeNoise(NoiseKind::Pink, n, 48000, 1, {});
  const std::vector<float> hum = nv::demo::makeNoise(NoiseKind::Hum, n, 48000, 1, {});
  EXPECT_LT(std::fabs(correlationAtLag(white, 1)), 0.02);  // no memory
  EXPECT_GT(correlationAtLag(pink, 1), 0.5);               // low frequencies dominate
  // One 50 Hz period is 48000 / 50 = 960 samples, so its harmonics line up at this lag too.
  EXPECT_GT(correlationAtLag(hum, 960), 0.9);              // periodic at 50 Hz
  // Babble is made of the speech, so it shares the speech's periodicity.
  const std::vector<float> voice = nv::test::sine(n, 200.0, 48000.0, 0.3f);
  const std::vector<float> babble = nv::demo::makeNoise(NoiseKind::Babble, n, 48000, 1, voice);
  // A 200 Hz tone moves little in one sample: cos(2 pi 200 / 48000) is about 0.9997, where white
  // noise gives about 0.
  EXPECT_GT(std::fabs(correlationAtLag(babble, 1)), 0.9);
}

TEST(NoiseMix, MixHasTheRequestedSnr) {
  const std::vector<float> speech = nv::test::seededNoise(48000, 3, 0.2f);
  const NoiseKind kinds[] = {NoiseKind::Pink, NoiseKind::Hum};
  for (double snr : {-5.0, 0.0, 5.0, 20.0}) {
    const std::vector<float> mix = nv::demo::mixAtSnr(speech, kinds, snr, 48000, 9);
    std::vector<float> noise(mix.size());
    // Subtraction recovers the noise only if the mixer leaves the speech unscaled and sets the
    // level on the noise alone.
    for (size_t i = 0; i < mix.size(); ++i) noise[i] = mix[i] - speech[i];
    EXPECT_NEAR(10.0 * std::log10(power(speech) / power(noise)), snr, 0.01) << snr;
  }
  EXPECT_EQ(nv::demo::mixAtSnr(speech, kinds, 5.0, 48000, 9),
            nv::demo::mixAtSnr(speech, kinds, 5.0, 48000, 9));
}

TEST(SiSdr, ScaleInvariantAndMatchesAKnownNoiseLevel) {
  const std::vector<float> ref = nv::test::seededNoise(48000, 5, 0.3f);
  std::vector<float> scaled(ref);
  // A quarter is a power of two, so scaling adds no rounding error and practically no residual is
  // left to lower the score.
  for (float& v : scaled) v *= 0.25f;
  EXPECT_GT(nv::demo::siSdrAtLag(ref, scaled, 0), 100.0);

  // Independent noise 10 dB below the reference gives about 10 dB.
  const std::vector<float> noise = nv::test::seededNoise(48000, 6, 0.3f);
  std::vector<float> noisy(ref);
  // An amplitude gain of about 0.316, which is 0.1 in power. Both signals are made at level 0.3,
  // so the power ratio is about 10, or 10 dB.
  const float g = static_cast<float>(std::pow(10.0, -10.0 / 20.0));
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] += g * noise[i];
  EXPECT_NEAR(nv::demo::siSdrAtLag(ref, noisy, 0), 10.0, 0.2);

  const std::vector<float> silent(48000, 0.0f);
  // Silence on either side, or a single-sample estimate, must give minus infinity and not NaN, so
  // that such a score loses every comparison with a finite one.
  EXPECT_EQ(nv::demo::siSdrAtLag(ref, silent, 0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(nv::demo::siSdrAtLag(silent, ref, 0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(nv::demo::siSdrAtLag(ref, std::vector<float>(1, 0.5f), 0),
            -std::numeric_limits<double>::infinity());
}

TEST(SiSdr, FindsTheDelayWithinTheSearchRange) {
  const std::vector<float> ref = nv::test::seededNoise(24000, 7, 0.3f);
  std::vector<float> delayed(37, 0.0f);
  delayed.insert(delayed.end(), ref.begin(), ref.end());
  const nv::demo::SiSdr found = nv::demo::bestSiSdr(ref, delayed, 100);
  // Positive lag means the estimate is late: ref[i] sits at delayed[i + 37].
  EXPECT_EQ(found.lag, 37);
  EXPECT_GT(found.db, 100.0);
  const nv::demo::SiSdr outOfRange = nv::demo::bestSiSdr(ref, delayed, 10);
  EXPECT_LT(outOfRange.db, 1.0);
  // Ahead instead of behind: a negative lag.
  const std::vector<float> ahead(ref.begin() + 12, ref.end());
  EXPECT_EQ(nv::demo::bestSiSdr(ref, ahead, 50).lag, -12);
}

// The fast search picks the same lag as trying every lag directly, on a noisy shifted copy.
TEST(SiSdr, FastSearchAgreesWithTryingEveryLag) {
  // The tone repeats only every 48000 / 180 = 266.7 samples, so the range -60 to 60 holds a single
  // true alignment.
  const std::vector<float> ref = nv::test::sine(9000, 180.0, 48000.0, 0.3f);
  const std::vector<float> noise = nv::test::seededNoise(9100, 8, 0.2f);
  std::vector<float> est(9100);
  for (size_t i = 0; i < est.size(); ++i)
    est[i] = (i >= 23 && i - 23 < ref.size() ? ref[i - 23] : 0.0f) + noise[i];
  nv::demo::SiSdr brute{-std::numeric_limits<double>::infinity(), 0};
  for (int64_t lag = -60; lag <= 60; ++lag) {
    const double db = nv::demo::siSdrAtLag(ref, est, lag);
    // The strict comparison keeps the lowest lag on a tie.
    if (db > brute.db) brute = {db, lag};
  }
  const nv::demo::SiSdr fast = nv::demo::bestSiSdr(ref, est, 60);
  EXPECT_EQ(fast.lag, brute.lag);
  EXPECT_EQ(fast.lag, 23);
  // The fast search may not return an approximate score: it must match the direct one to within a
  // few units in the last place.
  EXPECT_DOUBLE_EQ(fast.db, brute.db);
}

}  // namespace
