// Cost of one 10 ms hop through the engine: analysis, model and synthesis (the model run on
// ONNX Runtime), and the same hop with the model replaced by a copy (the engine's own overhead).
// Models: the built-in one, and the 161- and 481-bin identity fixtures.
//
// Each repetition times exactly one hop, so the aggregates are per-hop figures: mean, p99 and
// max over the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Engine/offline_denoise.h"
#include "model_choice.h"
#include "test_models.h"

namespace {

constexpr int kRepetitions = 2000;
constexpr uint32_t kHop = kNvOfflineHop;

double percentile(const std::vector<double>& v, double p) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  const auto at = static_cast<size_t>(std::ceil(p * static_cast<double>(s.size()))) - 1;
  return s[std::min(at, s.size() - 1)];
}

bool copySpectrum(void*, const float* re, const float* im, float* out_re, float* out_im,
                  uint32_t bins) {
  std::memcpy(out_re, re, bins * sizeof(float));
  std::memcpy(out_im, im, bins * sizeof(float));
  return true;
}

// A model opened once and kept for every repetition, fed by a looping noisy input.
struct HopRig {
  std::unique_ptr<nv_offline_model> model = std::make_unique<nv_offline_model>();
  std::vector<float> input;
  size_t position = 0;
  bool ok = false;

  explicit HopRig(const nv_model_preflight& preflight) {
    std::memset(static_cast<void*>(model.get()), 0, sizeof(*model));
    ok = nv_offline_model_open(&preflight, 12.0f, nullptr, model.get(), nullptr) == 0;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    input.resize(kHop * 500);
    for (float& v : input) v = d(rng);
  }
  ~HopRig() { nv_offline_model_close(model.get()); }

  const float* nextHop() {
    const float* hop = input.data() + position;
    position = (position + kHop) % input.size();
    return hop;
  }
};

nv::test::ModelFolder& fixtureFolder() {
  static nv::test::ModelFolder folder;
  return folder;
}

nv_model_preflight fixturePreflight(uint32_t bins) {
  const nv::test::FixtureFiles files = fixtureFolder().add(nv::test::ModelVariant::Identity, bins);
  nv_model_preflight pf{};
  nv_model_preflight_manifest(files.modelRoot.c_str(), files.manifestText.data(),
                              files.manifestText.size(), &pf);
  return pf;
}

HopRig* rigFor(const std::string& name) {
  static std::map<std::string, std::unique_ptr<HopRig>> rigs;
  auto it = rigs.find(name);
  if (it != rigs.end()) return it->second.get();
  nv_model_preflight pf{};
  if (name == "builtin") {
    std::string error;  // the built-in model, found the way the daemon finds it
    if (!nv::denoise::preflightFromManager(std::nullopt, &pf, &error)) return nullptr;
  } else {
    pf = fixturePreflight(name == "fixture161" ? 161 : 481);
  }
  auto rig = std::make_unique<HopRig>(pf);
  if (!rig->ok) return nullptr;
  // Past the pre-roll, so every timed hop takes the full model path.
  float out[kHop];
  for (int i = 0; i < 10; ++i)
    nv_dsp_process_hop(rig->nextHop(), out, kHop, kNvOfflineRate, &rig->model->config, nullptr);
  return rigs.emplace(name, std::move(rig)).first->second.get();
}

void runHop(benchmark::State& state, const std::string& name, bool withModel) {
  HopRig* rig = rigFor(name);
  if (rig == nullptr) {
    state.SkipWithError(("model " + name + " is not available").c_str());
    for (auto _ : state) {
    }
    return;
  }
  nv_dsp_config config = rig->model->config;
  if (!withModel) {
    config.processor = copySpectrum;
    config.processor_context = nullptr;
  }
  float out[kHop];
  nv_dsp_stats stats{};
  for (auto _ : state) {
    const float* in = rig->nextHop();
    const auto start = std::chrono::steady_clock::now();
    nv_dsp_process_hop(in, out, kHop, kNvOfflineRate, &config, &stats);
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  if (stats.active_hops != stats.hops_in)
    state.SkipWithError("a timed hop did not take the model path");
}

void registerHop(const char* label, const std::string& model, bool withModel) {
  benchmark::RegisterBenchmark(label, [=](benchmark::State& s) { runHop(s, model, withModel); })
      ->Iterations(1)
      ->Repetitions(kRepetitions)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->ComputeStatistics(
          "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
      ->ReportAggregatesOnly(true);
}

const bool kRegistered = [] {
  registerHop("Hop/builtin/with_model", "builtin", true);
  registerHop("Hop/builtin/without_model", "builtin", false);
  registerHop("Hop/fixture481/with_model", "fixture481", true);
  registerHop("Hop/fixture481/without_model", "fixture481", false);
  registerHop("Hop/fixture161/with_model", "fixture161", true);
  registerHop("Hop/fixture161/without_model", "fixture161", false);
  return true;
}();

}  // namespace
