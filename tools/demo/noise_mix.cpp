/*
 * Generates seeded noise, brings it to unit RMS and adds it to speech at a chosen ratio. makeNoise
 * runs one generator and normalises its output, so the generators need not care about level.
 * mixAtSnr calls it once for each requested kind, sums the parts, normalises the sum and scales it
 * against the speech's RMS. The generators share no state: each builds its own Gaussian from its
 * seed, so adding, removing or swapping a draw inside one changes the samples that follow.
 */
#include "noise_mix.h"

#include <cmath>
#include <numbers>
#include <random>

namespace nv::demo {

namespace {

double rms(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// Silence is left as it is, since dividing by a zero RMS would turn the samples into NaN.
void normalise(std::vector<float>& x) {
  const double r = rms(x);
  if (r == 0.0) return;
  for (float& v : x) v = static_cast<float>(v / r);
}

// Gaussian samples from a fixed engine and a fixed transform, so every library gives the same.
class Gaussian {
 public:
  explicit Gaussian(uint64_t seed) : rng_(seed) {}
  // Takes two engine draws per sample. The shift keeps 53 bits, which a double holds exactly, and
  // the + 1.0 makes the smallest u1 2^-53 instead of 0, so the logarithm stays finite and no
  // sample is larger than about 8.6. u2 only feeds the cosine, where 0 does no harm.
  double next() {
    // Box-Muller on two uniforms in (0, 1].
    const double u1 = (static_cast<double>(rng_() >> 11) + 1.0) / 9007199254740992.0;
    const double u2 = static_cast<double>(rng_() >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }
  uint64_t raw() { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

std::vector<float> white(size_t count, uint64_t seed) {
  Gaussian g(seed);
  std::vector<float> out(count);
  for (float& v : out) v = static_cast<float>(g.next());
  return out;
}

// Paul Kellet's economy filter on white noise: within 0.05 dB of -3 dB/octave above 9 Hz at 44.1
// kHz.
std::vector<float> pink(size_t count, uint64_t seed) {
  Gaussian g(seed);
  std::vector<float> out(count);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (float& v : out) {
    const double w = g.next();
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    v = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
    // Set after the output is formed, so the sum above uses the value from the previous sample:
    // this term is a one-sample delay, and moving it up would change the spectrum.
    b6 = w * 0.115926;
  }
  return out;
}

std::vector<float> babble(size_t count, uint64_t seed, std::span<const float> speech) {
  // With no speech to copy, the result equals the white kind for the same seed. The test also
  // keeps the modulo by speech.size() from dividing by zero.
  if (speech.empty() || rms(speech) == 0.0) return white(count, seed);
  constexpr int kTalkers = 6;
  Gaussian g(seed);
  std::vector<float> out(count, 0.0f);
  for (int t = 0; t < kTalkers; ++t) {
    const size_t offset = static_cast<size_t>(g.raw() % speech.size());
    const double level = 0.5 + 0.5 * static_cast<double>(g.raw() % 1000) / 1000.0;
    // Each talker at a slightly different speed so the voices do not line up.
    const double speed = 0.85 + 0.3 * static_cast<double>(g.raw() % 1000) / 1000.0;
    for (size_t i = 0; i < count; ++i) {
      // The speech is read as a loop, with linear interpolation between neighbours. With 1000
      // samples, offset 990 and speed 0.95, i = 10 gives pos 999.5, so the value lies halfway
      // between speech[999] and speech[0].
      const double pos = std::fmod(static_cast<double>(offset) + speed * static_cast<double>(i),
                                   static_cast<double>(speech.size()));
      const auto k = static_cast<size_t>(pos);
      const double frac = pos - static_cast<double>(k);
      const float a = speech[k];
      const float b = speech[(k + 1) % speech.size()];
      out[i] += static_cast<float>(level * (a + frac * (b - a)));
    }
  }
  return out;
}

std::vector<float> hum(size_t count, uint32_t rate, uint64_t seed) {
  Gaussian g(seed);
  constexpr double kMains = 50.0;
  const double amplitudes[] = {1.0, 0.5, 0.35, 0.2, 0.12};
  double phases[5];
  for (double& p : phases)
    p = 2.0 * std::numbers::pi * static_cast<double>(g.raw() % 1000) / 1000.0;
  std::vector<float> out(count);
  double drift = 0.0;
  for (size_t i = 0; i < count; ++i) {
    // The mains frequency wanders by a fraction of a hertz.
    drift = 0.9999 * drift + 0.0001 * g.next() * 20.0;
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    for (int h = 0; h < 5; ++h) {
      v += amplitudes[h] *
           std::sin(2.0 * std::numbers::pi * (kMains + drift) * (h + 1) * t + phases[h]);
    }
    out[i] = static_cast<float>(v);
  }
  return out;
}

}  // namespace

std::optional<NoiseKind> noiseKindFromName(std::string_view name) {
  // The match is exact and case-sensitive, so "White" gives nothing.
  if (name == "white") return NoiseKind::White;
  if (name == "pink") return NoiseKind::Pink;
  if (name == "babble") return NoiseKind::Babble;
  if (name == "hum") return NoiseKind::Hum;
  return std::nullopt;
}

std::vector<float> makeNoise(NoiseKind kind, size_t count, uint32_t rate, uint64_t seed,
                             std::span<const float> speech) {
  std::vector<float> out;
  switch (kind) {
    case NoiseKind::White:
      out = white(count, seed);
      break;
    case NoiseKind::Pink:
      out = pink(count, seed);
      break;
    case NoiseKind::Babble:
      out = babble(count, seed, speech);
      break;
    case NoiseKind::Hum:
      out = hum(count, rate, seed);
      break;
  }
  normalise(out);
  return out;
}

std::vector<float> mixAtSnr(std::span<const float> speech, std::span<const NoiseKind> kinds,
                            double snrDb, uint32_t rate, uint64_t seed) {
  std::vector<float> noise(speech.size(), 0.0f);
  // The seed advances for each kind, so a kind listed twice adds two different streams, and
  // reordering the kinds changes the noise.
  uint64_t kindSeed = seed;
  for (NoiseKind kind : kinds) {
    // Each kind gets its own stream, derived from the seed.
    kindSeed = kindSeed * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::vector<float> part = makeNoise(kind, speech.size(), rate, kindSeed, speech);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] += part[i];
  }
  // Two independent unit-RMS parts sum to an RMS of about 1.41; scaling back to 1 makes the ratio
  // hold for the total, however many kinds there are.
  normalise(noise);
  const double speechRms = rms(speech);
  // Speech at RMS 0.1 and 20 dB gives 0.1 * 10^-1 = 0.01 as the noise RMS.
  const double target = (speechRms > 0.0 ? speechRms : 1.0) * std::pow(10.0, -snrDb / 20.0);
  std::vector<float> out(speech.size());
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(speech[i] + target * noise[i]);
  return out;
}

}  // namespace nv::demo
