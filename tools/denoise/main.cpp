// nuvro-denoise: cleans a sound file offline with the engine's own hop processing.
//
//   nuvro-denoise [--model ID | --manifest FILE [--model-root DIR]] [--attn-limit DB] IN OUT
//
// IN may have any sample rate and channel count; it is folded to mono and converted to 48 kHz.
// OUT is 48 kHz mono 32-bit float WAV, as long as IN (after conversion) and aligned with it:
// the engine's fixed one-hop (10 ms) analysis/synthesis delay is taken out.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/offline_denoise.h"
#include "model_choice.h"
#include "sinc_resampler.h"
#include "sound_file.h"

namespace {

constexpr uint32_t kHopsPerChunk = 100;        // one second per progress step
constexpr uint32_t kProgressAfterHops = 3000;  // files longer than 30 s show progress

int fail(const std::string& message) {
  std::fprintf(stderr, "nuvro-denoise: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Removes background noise from a sound file with a Nuvro model.", "nuvro-denoise"};
  std::string modelId;
  std::string manifestPath;
  std::string modelRoot;
  std::string inPath;
  std::string outPath;
  float attnLimitDb = std::numeric_limits<float>::infinity();
  bool quiet = false;
  auto* modelOpt = app.add_option("--model", modelId, "Model id among the installed manifests");
  auto* manifestOpt = app.add_option("--manifest", manifestPath, "A model manifest file to use");
  auto* rootOpt = app.add_option("--model-root", modelRoot,
                                 "Folder of the manifest's model file (default: ../../Models from "
                                 "the manifest, then its own folder)");
  modelOpt->excludes(manifestOpt);
  rootOpt->needs(manifestOpt);
  app.add_option("--attn-limit", attnLimitDb,
                 "Attenuation limit in dB, 0 to 36 (default: no limit)")
      ->check(CLI::Range(0.0f, 36.0f));
  app.add_flag("-q,--quiet", quiet, "No progress or summary on standard error");
  app.add_option("IN", inPath, "Input sound file")->required();
  app.add_option("OUT", outPath, "Output WAV file (48 kHz mono, 32-bit float)")->required();
  CLI11_PARSE(app, argc, argv);

  nv::sound::Sound sound;
  std::string error;
  if (!nv::sound::readSound(inPath, &sound, &error))
    return fail("cannot read " + inPath + ": " + error);
  std::vector<float> input =
      nv::sound::resample(nv::sound::toMono(sound), sound.rate, kNvOfflineRate);
  if (input.size() > std::numeric_limits<uint32_t>::max() - 2 * kNvOfflineHop) {
    return fail(inPath + " is too long");
  }

  nv_model_preflight preflight{};
  const bool found =
      manifestOpt->count() > 0
          ? nv::denoise::preflightManifestFile(manifestPath,
                                               rootOpt->count() > 0
                                                   ? std::optional(std::filesystem::path(modelRoot))
                                                   : std::nullopt,
                                               &preflight, &error)
          : nv::denoise::preflightFromManager(
                modelOpt->count() > 0 ? std::optional(modelId) : std::nullopt, &preflight, &error);
  if (!found) return fail(error);

  auto model = std::make_unique<nv_offline_model>();
  const char* code = "";
  if (nv_offline_model_open(&preflight, attnLimitDb, nullptr, model.get(), &code) != 0) {
    return fail(std::string("model \"") + preflight.manifest.id + "\" (" + preflight.onnx_realpath +
                ") " +
                (std::string(code) == "load" ? "could not be loaded by ONNX Runtime"
                                             : "has a geometry the engine cannot run"));
  }

  // Whole hops, plus one more so that the last input samples leave the one-hop delay.
  const auto length = static_cast<uint32_t>(input.size());
  const uint32_t hops = (length + kNvOfflineHop - 1) / kNvOfflineHop + 1;
  input.resize(static_cast<size_t>(hops) * kNvOfflineHop, 0.0f);
  std::vector<float> output(input.size());
  const bool progress = !quiet && hops >= kProgressAfterHops;
  nv_dsp_stats totals{};
  int shownPercent = -1;
  for (uint32_t start = 0; start < hops; start += kHopsPerChunk) {
    const uint32_t count = std::min(kHopsPerChunk, hops - start);
    const size_t offset = static_cast<size_t>(start) * kNvOfflineHop;
    nv_dsp_stats stats{};
    uint32_t written = 0;
    nv_offline_denoise_ex(input.data() + offset, count * kNvOfflineHop, &model->config,
                          output.data() + offset, count * kNvOfflineHop, &written, nullptr, &stats);
    totals.active_hops += stats.active_hops;
    totals.inference_failures += stats.inference_failures;
    const int percent = static_cast<int>(100.0 * (start + count) / hops);
    if (progress && percent != shownPercent) {
      std::fprintf(stderr, "\rnuvro-denoise: %3d%%", percent);
      shownPercent = percent;
    }
  }
  if (progress) std::fputc('\n', stderr);
  nv_offline_model_close(model.get());

  output.erase(output.begin(), output.begin() + kNvOfflineHop);
  output.resize(length);
  if (!nv::sound::writeMonoWav(outPath, output, kNvOfflineRate, &error)) {
    return fail("cannot write " + outPath + ": " + error);
  }
  if (!quiet) {
    std::fprintf(stderr,
                 "nuvro-denoise: %s -> %s with model \"%s\": %u hops, %llu cleaned, %llu failed\n",
                 inPath.c_str(), outPath.c_str(), preflight.manifest.id, hops,
                 static_cast<unsigned long long>(totals.active_hops),
                 static_cast<unsigned long long>(totals.inference_failures));
  }
  return 0;
}
