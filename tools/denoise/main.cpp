// nuvro-denoise: cleans a sound file offline with the engine's own hop processing.
//
//   nuvro-denoise [--model ID | --manifest FILE [--model-root DIR]] [--attn-limit DB] IN OUT
//
// IN may have any sample rate from 8 kHz to 384 kHz and any channel count; it is folded to mono
// and converted to 48 kHz. OUT is 48 kHz mono 32-bit float WAV, as long as IN (after conversion)
// and aligned with it whatever path each hop took: a model hop is late by the one-hop
// analysis/synthesis delay plus the model's declared lookahead, a passed-through hop is not,
// and each is put back in its place.
//
// Exit status: 0 when every hop ran; 1 when nothing could be done (files, model, options);
// 2 when OUT was written but some hops failed in the model and went through unprocessed (the
// summary says how many). Samples that are not numbers are taken as silence, a file cut short
// and samples above full scale are reported; nothing is clipped.
//
// The file is read twice, in blocks: once to report on it and learn its length, once to convert,
// clean and write it as it goes, so memory does not grow with the file's length.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Engine/inference.h"
#include "Engine/offline_denoise.h"
#include "aligned_denoiser.h"
#include "model_choice.h"
#include "sinc_resampler.h"
#include "sound_file.h"

namespace {

constexpr uint32_t kProgressAfterHops = 3000;  // files longer than 30 s show progress
constexpr uint32_t kMinRate = 8000;            // rates outside these are not sound files anyone
constexpr uint32_t kMaxRate = 384000;          // records, and a 1 Hz header would ask for gigabytes

int fail(const std::string& message) {
  std::fprintf(stderr, "nuvro-denoise: %s\n", message.c_str());
  return 1;
}

constexpr uint32_t kReadFrames = 4096;

// What the first reading of the input finds.
struct InputSurvey {
  uint64_t frames = 0;
  uint64_t notNumbers = 0;
  uint64_t overFullScale = 0;
  float peak = 0.0f;
};

bool surveyInput(nv::sound::SoundReader& reader, InputSurvey* found, std::string* error) {
  std::vector<float> block;
  error->clear();
  while (reader.read(kReadFrames, block, error)) {
    found->frames += block.size() / reader.channels();
    for (float v : block) {
      if (!std::isfinite(v)) {
        ++found->notNumbers;
      } else {
        found->peak = std::max(found->peak, std::fabs(v));
        if (std::fabs(v) > 1.0f) ++found->overFullScale;
      }
    }
  }
  return error->empty();
}

int run(int argc, char** argv) {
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

  std::string error;
  nv::sound::SoundReader reader;
  InputSurvey survey;
  if (!reader.open(inPath, &error) || !surveyInput(reader, &survey, &error))
    return fail("cannot read " + inPath + ": " + error);
  const uint32_t rate = reader.rate();
  if (rate < kMinRate || rate > kMaxRate) {
    return fail("cannot read " + inPath + ": its header declares " + std::to_string(rate) +
                " Hz; sample rates from " + std::to_string(kMinRate) + " to " +
                std::to_string(kMaxRate) + " Hz are supported");
  }
  if (reader.truncated()) {
    std::fprintf(stderr, "nuvro-denoise: warning: %s is cut short (its header declares more audio "
                 "than it holds); the audio present is used\n", inPath.c_str());
  }
  if (survey.notNumbers > 0) {
    std::fprintf(stderr, "nuvro-denoise: warning: %llu samples of %s are not numbers; they are "
                 "taken as silence\n", static_cast<unsigned long long>(survey.notNumbers),
                 inPath.c_str());
  }
  if (survey.overFullScale > 0) {
    std::fprintf(stderr, "nuvro-denoise: warning: %llu samples of %s are above full scale (peak "
                 "%.3f); they are processed and written as they are, not clipped\n",
                 static_cast<unsigned long long>(survey.overFullScale), inPath.c_str(),
                 static_cast<double>(survey.peak));
  }
  const uint64_t converted =
      nv::sound::SincResampler::outputLength(survey.frames, rate, kNvOfflineRate);
  if (converted > std::numeric_limits<uint32_t>::max() - 2 * kNvOfflineHop) {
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

  // Whole hops, plus the model path's delay so that the last input samples leave it.
  const uint32_t lag = 1 + preflight.manifest.lookahead_frames;
  const auto length = static_cast<uint32_t>(converted);
  const uint32_t hops = (length + kNvOfflineHop - 1) / kNvOfflineHop + lag;
  nv::sound::MonoWavWriter writer;
  if (!writer.open(outPath, kNvOfflineRate, &error)) {
    nv_offline_model_close(model.get());
    return fail("cannot write " + outPath + ": " + error);
  }
  nv::sound::SincResampler resampler(rate, kNvOfflineRate);
  nv::denoise::AlignedDenoiser denoiser(&model->config, lag);
  const bool progress = !quiet && hops >= kProgressAfterHops;
  int shownPercent = -1;
  std::vector<float> block, mono, converted48k, cleaned;
  // One step of the stream: converted input in, aligned output written, progress shown.
  const auto step = [&](bool ended) {
    cleaned.clear();
    denoiser.push(converted48k, cleaned);
    if (ended) denoiser.finish(cleaned);
    converted48k.clear();
    const int percent = static_cast<int>(100.0 * static_cast<double>(denoiser.hopsProcessed()) / hops);
    if (progress && percent != shownPercent) {
      std::fprintf(stderr, "\rnuvro-denoise: %3d%%", percent);
      shownPercent = percent;
    }
    return writer.write(cleaned, &error);
  };
  nv::sound::SoundReader input;
  std::string readError;
  bool written = input.open(inPath, &readError);
  while (written && input.read(kReadFrames, block, &readError)) {
    for (float& v : block) {
      if (!std::isfinite(v)) v = 0.0f;
    }
    mono.clear();
    nv::sound::appendMono(block, input.channels(), mono);
    resampler.push(mono, converted48k);
    written = step(false);
  }
  if (!readError.empty()) {  // the file changed between the two readings
    nv_offline_model_close(model.get());
    return fail("cannot read " + inPath + ": " + readError);
  }
  if (written) {
    resampler.finish(converted48k);
    written = step(true) && writer.close(&error);
  }
  if (progress) std::fputc('\n', stderr);
  nv_offline_model_close(model.get());
  if (!written) return fail("cannot write " + outPath + ": " + error);
  const nv_dsp_stats& totals = denoiser.totals();
  const uint64_t failed = totals.inference_failures + totals.geometry_failures;
  if (!quiet || failed > 0) {
    std::fprintf(stderr,
                 "nuvro-denoise: %s -> %s with model \"%s\": %u hops, %llu cleaned, %llu failed\n",
                 inPath.c_str(), outPath.c_str(), preflight.manifest.id, hops,
                 static_cast<unsigned long long>(totals.active_hops),
                 static_cast<unsigned long long>(failed));
  }
  if (failed > 0) {
    std::fprintf(stderr, "nuvro-denoise: %llu of %u hops failed in the model and went through "
                 "unprocessed\n", static_cast<unsigned long long>(failed), hops);
    return 2;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  nv_inference_prepare_process();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for this file");
  }
}
