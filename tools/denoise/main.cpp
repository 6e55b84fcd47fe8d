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
#include "model_choice.h"
#include "sinc_resampler.h"
#include "sound_file.h"

namespace {

constexpr uint32_t kHopsPerChunk = 100;        // one second per progress step
constexpr uint32_t kProgressAfterHops = 3000;  // files longer than 30 s show progress
constexpr uint32_t kMinRate = 8000;            // rates outside these are not sound files anyone
constexpr uint32_t kMaxRate = 384000;          // records, and a 1 Hz header would ask for gigabytes

int fail(const std::string& message) {
  std::fprintf(stderr, "nuvro-denoise: %s\n", message.c_str());
  return 1;
}

// Copies the processed hops back in line with the input. A model hop h carries input hop
// h - lag; a passthrough hop carries its own input hop. Input hop h is taken from hop h + lag
// when that one ran the model, else from hop h when that one passed through; a hop that ran the
// model but whose output fell on a passthrough hop (the model failed, or the stream ended) is
// the dry input.
std::vector<float> alignHops(const std::vector<float>& input, const std::vector<float>& processed,
                             const std::vector<char>& active, uint32_t lag, size_t length) {
  std::vector<float> aligned(length);
  const size_t hops = active.size();
  for (size_t h = 0; h * kNvOfflineHop < length; ++h) {
    const float* source = input.data() + h * kNvOfflineHop;
    if (h + lag < hops && active[h + lag] != 0) {
      source = processed.data() + (h + lag) * kNvOfflineHop;
    } else if (active[h] == 0) {
      source = processed.data() + h * kNvOfflineHop;
    }
    const size_t count = std::min<size_t>(kNvOfflineHop, length - h * kNvOfflineHop);
    std::copy(source, source + count, aligned.begin() + static_cast<std::ptrdiff_t>(h * kNvOfflineHop));
  }
  return aligned;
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

  nv::sound::Sound sound;
  std::string error;
  if (!nv::sound::readSound(inPath, &sound, &error))
    return fail("cannot read " + inPath + ": " + error);
  if (sound.rate < kMinRate || sound.rate > kMaxRate) {
    return fail("cannot read " + inPath + ": its header declares " + std::to_string(sound.rate) +
                " Hz; sample rates from " + std::to_string(kMinRate) + " to " +
                std::to_string(kMaxRate) + " Hz are supported");
  }
  if (sound.truncated) {
    std::fprintf(stderr, "nuvro-denoise: warning: %s is cut short (its header declares more audio "
                 "than it holds); the audio present is used\n", inPath.c_str());
  }
  uint64_t notNumbers = 0;
  uint64_t overFullScale = 0;
  float inPeak = 0.0f;
  for (float& v : sound.samples) {
    if (!std::isfinite(v)) {
      v = 0.0f;
      ++notNumbers;
    } else {
      inPeak = std::max(inPeak, std::fabs(v));
      if (std::fabs(v) > 1.0f) ++overFullScale;
    }
  }
  if (notNumbers > 0) {
    std::fprintf(stderr, "nuvro-denoise: warning: %llu samples of %s are not numbers; they are "
                 "taken as silence\n", static_cast<unsigned long long>(notNumbers), inPath.c_str());
  }
  if (overFullScale > 0) {
    std::fprintf(stderr, "nuvro-denoise: warning: %llu samples of %s are above full scale (peak "
                 "%.3f); they are processed and written as they are, not clipped\n",
                 static_cast<unsigned long long>(overFullScale), inPath.c_str(),
                 static_cast<double>(inPeak));
  }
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

  // Whole hops, plus the model path's delay so that the last input samples leave it.
  const uint32_t lag = 1 + preflight.manifest.lookahead_frames;
  const auto length = static_cast<uint32_t>(input.size());
  const uint32_t hops = (length + kNvOfflineHop - 1) / kNvOfflineHop + lag;
  input.resize(static_cast<size_t>(hops) * kNvOfflineHop, 0.0f);
  std::vector<float> output(input.size());
  std::vector<char> active(hops, 0);
  const bool progress = !quiet && hops >= kProgressAfterHops;
  nv_dsp_stats totals{};
  int shownPercent = -1;
  for (uint32_t start = 0; start < hops; start += kHopsPerChunk) {
    const uint32_t count = std::min(kHopsPerChunk, hops - start);
    const size_t offset = static_cast<size_t>(start) * kNvOfflineHop;
    nv_dsp_stats stats{};
    uint32_t written = 0;
    bool chunkActive[kHopsPerChunk] = {};
    nv_offline_denoise_ex(input.data() + offset, count * kNvOfflineHop, &model->config,
                          output.data() + offset, count * kNvOfflineHop, &written, chunkActive,
                          &stats);
    for (uint32_t h = 0; h < count; ++h) active[start + h] = chunkActive[h] ? 1 : 0;
    totals.active_hops += stats.active_hops;
    totals.inference_failures += stats.inference_failures;
    totals.geometry_failures += stats.geometry_failures;
    const int percent = static_cast<int>(100.0 * (start + count) / hops);
    if (progress && percent != shownPercent) {
      std::fprintf(stderr, "\rnuvro-denoise: %3d%%", percent);
      shownPercent = percent;
    }
  }
  if (progress) std::fputc('\n', stderr);
  nv_offline_model_close(model.get());

  output = alignHops(input, output, active, lag, length);
  if (!nv::sound::writeMonoWav(outPath, output, kNvOfflineRate, &error)) {
    return fail("cannot write " + outPath + ": " + error);
  }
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
