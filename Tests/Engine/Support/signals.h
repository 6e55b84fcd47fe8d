// Seeded test signals shared by the engine tests and benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace nv::test {

// Uniform noise in [-amplitude, amplitude], the same for the same seed.
inline std::vector<float> seededNoise(size_t count, uint32_t seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(count);
  for (float& v : out) v = dist(rng);
  return out;
}

inline std::vector<float> sine(size_t count, double frequencyHz, double rateHz,
                               float amplitude = 0.5f) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] =
        amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequencyHz * i / rateHz));
  }
  return out;
}

}  // namespace nv::test
