// Runs the decoder fuzz entry over the seeds and seeded random mutations of them, so that every
// build (not only a clang fuzzing build) feeds the decoder hostile bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> mutate(std::vector<uint8_t> in, std::mt19937& rng) {
  std::uniform_int_distribution<int> what(0, 5);
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < edits && !in.empty(); ++k) {
    size_t at = rng() % in.size();
    switch (what(rng)) {
      case 0:
        in[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        in[at] = static_cast<uint8_t>(rng());
        break;
      case 2:
        in.resize(at);  // truncate
        break;
      case 3:
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
        break;
      case 4:  // a length or count turned huge
        for (size_t b = at; b < in.size() && b < at + 4; ++b) in[b] = 0xFF;
        break;
      default:
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
  }
  return in;
}

TEST(XpcDecoderCorpus, SeedsDecodeAndRoundTrip) {
  for (const auto& seed : nv::test::xpcFuzzSeeds()) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
  }
}

TEST(XpcDecoderCorpus, MutatedAndRandomInputsNeitherCrashNorLeakDescriptors) {
  std::mt19937 rng(20261217);
  auto seeds = nv::test::xpcFuzzSeeds();
  for (int round = 0; round < 4000; ++round) {
    const auto& seed = seeds[static_cast<size_t>(round) % seeds.size()];
    auto input = mutate(seed, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> noise(rng() % 512);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(noise.data(), noise.size());
  }
}

}  // namespace
