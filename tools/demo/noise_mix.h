// Noise for the demo: deterministic noise of a few everyday kinds, mixed into speech at a chosen
// signal-to-noise ratio. The same seed gives the same samples on every run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nv::demo {

enum class NoiseKind {
  White,   // flat spectrum, Gaussian
  Pink,    // -3 dB per octave, like fans and air
  Babble,  // several time-shifted, level-varied copies of the speech itself: a crowd of talkers
  Hum,     // mains hum: 50 Hz and its harmonics with a little drift
};

// "white", "pink", "babble", "hum"; nothing for anything else.
std::optional<NoiseKind> noiseKindFromName(std::string_view name);

// `count` samples of one kind at unit RMS. Babble is made from `speech` (white noise when the
// speech is silent or empty).
std::vector<float> makeNoise(NoiseKind kind, size_t count, uint32_t rate, uint64_t seed,
                             std::span<const float> speech);

// speech + g * noise, where g makes the speech-to-noise power ratio snrDb over the whole sound,
// and the sum of several kinds weighs each at equal power. A silent speech gets the noise at
// unit RMS scaled by 10^(-snr/20).
std::vector<float> mixAtSnr(std::span<const float> speech, std::span<const NoiseKind> kinds,
                            double snrDb, uint32_t rate, uint64_t seed);

}  // namespace nv::demo
