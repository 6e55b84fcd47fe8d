// The manifest reader under a seeded corpus of mutated and random inputs (the same check the
// libFuzzer target runs in clang builds): no input may crash it, a refusal leaves the output
// alone and an acceptance satisfies every manifest rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "manifest_fuzz.h"
#include "test_models.h"

namespace {

using nv::test::ModelVariant;

// Fragments that steer mutations into the reader's interesting corners.
const char* const kTokens[] = {"\"", ":", ",", "[", "]", "{", "}", " ", "\t", "\n", "0", "1", "161", "481",
                               "4294967295", "4294967296", "-1", "+7", "1e9", "..", "/", "\\", "\"id\"",
                               "\"shape\"", "\"hop\"", "\"n_fft\"", "\"schema_version\"", "\"onnx_path\"",
                               "\"input_0_spec\"", "\"window\": \"vorbis\"", "\xff", "\xc3\xa9"};

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const int steps = 1 + static_cast<int>(pick(6));
  for (int i = 0; i < steps; ++i) {
    switch (pick(7)) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 1:  // delete a run
        if (!s.empty()) {
          const size_t at = pick(s.size());
          s.erase(at, 1 + pick(16));
        }
        break;
      case 2:  // insert a token
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      case 3:  // duplicate a slice (repeated keys, nested objects)
        if (!s.empty()) {
          const size_t at = pick(s.size());
          s.insert(pick(s.size() + 1), s.substr(at, 1 + pick(64)));
        }
        break;
      case 4:  // truncate
        s.resize(pick(s.size() + 1));
        break;
      case 5:  // grow towards and past the size limit
        s.append(pick(4200), ' ');
        break;
      default:  // embed a NUL
        s.insert(pick(s.size() + 1), 1, '\0');
        break;
    }
  }
  return s;
}

TEST(ManifestFuzzCorpus, NoInputBreaksTheReaderOrThePreflight) {
  nv::test::ModelFolder folder;
  std::vector<std::string> seeds;
  for (uint32_t bins : {161u, 481u}) {
    seeds.push_back(folder.add(ModelVariant::Identity, bins).manifestText);
    nv::test::ManifestFields f = nv::test::geometryFor(bins);
    f.withTensorSpecs = false;
    f.onnxPath = "identity-" + std::to_string(bins) + ".onnx";
    f.checksum = nv::test::fileSha256(folder.modelRoot() / f.onnxPath);
    seeds.push_back(nv::test::manifestText(f));
  }
  const std::string root = folder.modelRoot().string();

  std::mt19937 rng(20261217);
  int parsed = 0, preflighted = 0, refused = 0;
  auto feed = [&](const std::string& input, const char* modelRoot) {
    const int r = nv::test::fuzzManifestInput(reinterpret_cast<const uint8_t*>(input.data()), input.size(), modelRoot);
    parsed += (r & nv::test::kFuzzParsed) != 0;
    preflighted += (r & nv::test::kFuzzPreflighted) != 0;
    refused += (r & nv::test::kFuzzParsed) == 0;
  };
  for (const std::string& seed : seeds) feed(seed, root.c_str());
  EXPECT_EQ(preflighted, 4) << "every seed is a valid manifest of a real model";
  for (int i = 0; i < 20000; ++i) {
    std::string input = mutate(seeds[static_cast<size_t>(i) % seeds.size()], rng);
    if (i % 50 == 0) {  // plain random bytes too
      input.resize(std::uniform_int_distribution<size_t>(0, 300)(rng));
      for (char& c : input) c = static_cast<char>(rng());
    }
    feed(input, i % 10 == 0 ? root.c_str() : nullptr);
  }
  // The corpus must reach both outcomes, or it tests only one side of the reader.
  EXPECT_GT(parsed, 500);
  EXPECT_GT(refused, 5000);
}

}  // namespace
