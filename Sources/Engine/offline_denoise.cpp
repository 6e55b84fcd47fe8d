/*
 * Runs a whole buffer through the per-hop processing on the calling thread, and builds the private
 * model state such a run can use. Opening loads and warms the engine, sets up the pipeline, then
 * fills a configuration that points into the same record; closing undoes this. State lives in the
 * configuration's pipeline and engine, so consecutive runs continue where the last one stopped.
 */
#include "Engine/offline_denoise.h"

#include <chrono>
#include <cstring>

int nv_offline_denoise_ex(const float* in, uint32_t in_frames, const nv_dsp_config* config,
                          float* out, uint32_t out_capacity, uint32_t* out_frames, bool* hop_active,
                          nv_dsp_stats* stats) {
  if (in == nullptr || config == nullptr || out == nullptr || out_frames == nullptr) return -1;
  // An input of 1000 samples gives 2 hops; the last 40 samples are not read.
  const uint32_t hops = in_frames / kNvOfflineHop;
  uint32_t written = 0;
  nv_dsp_stats totals{};
  float hop[kNvOfflineHop];
  for (uint32_t h = 0; h < hops; ++h) {
    const bool active = nv_dsp_process_hop(in + static_cast<uint64_t>(h) * kNvOfflineHop, hop,
                                           kNvOfflineHop, kNvOfflineRate, config, &totals);
    if (hop_active != nullptr) hop_active[h] = active;
    // Summed in 64 bits so the test cannot wrap. When out is full the loop still processes the
    // remaining hops, so hop_active needs an entry for each of them and the totals cover them too.
    // A capacity of 1000 takes two hops, 960 samples.
    if (uint64_t{written} + kNvOfflineHop <= out_capacity) {
      std::memcpy(out + written, hop, sizeof(hop));
      written += kNvOfflineHop;
    }
  }
  if (stats != nullptr) *stats = totals;
  *out_frames = written;
  return 0;
}

int nv_offline_denoise(const float* in, uint32_t in_frames, const nv_dsp_config* config, float* out,
                       uint32_t out_capacity, uint32_t* out_frames) {
  return nv_offline_denoise_ex(in, in_frames, config, out, out_capacity, out_frames, nullptr,
                               nullptr);
}

int nv_offline_model_open(const nv_model_preflight* preflight, float attn_limit_db,
                          const nv_dsp_tuning* tuning, nv_offline_model* model,
                          const char** error) {
  if (preflight == nullptr || model == nullptr) return -1;
  // Zeroed before anything can fail, because the close inside fail acts on whatever the fields
  // hold.
  std::memset(static_cast<void*>(model), 0, sizeof(*model));
  // Releases what was set up so far and clears the record. The missing-argument return above does
  // not pass here, so it leaves *error as it was.
  auto fail = [&](const char* code) {
    nv_offline_model_close(model);
    if (error != nullptr) *error = code;
    return -1;
  };

  model->engine = nv_inference_load(&preflight->manifest, preflight->onnx_realpath);
  if (model->engine == nullptr || !nv_inference_model_loaded(model->engine)) return fail("load");
  const auto start = std::chrono::steady_clock::now();
  nv_inference_warmup(model->engine);
  model->warmup_ms = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());

  const nv_model_manifest& m = preflight->manifest;
  if (nv_model_pipeline_init(&model->pipeline, kNvOfflineRate, kNvOfflineHop, m.sample_rate_hz,
                             m.hop_samples, m.n_fft) != 0 ||
      nv_model_pipeline_reset(&model->pipeline) != 0) {
    return fail("process");
  }

  // Copied into the record so that config.tuning does not depend on the caller's table staying
  // alive.
  model->tuning = tuning != nullptr ? *tuning : k_default_tuning;
  // Fields not set below keep the zero from the memset.
  nv_dsp_config& c = model->config;
  c.inference_enabled = true;
  c.model_loaded = true;
  c.model_sample_rate = m.sample_rate_hz;
  c.model_hop = m.hop_samples;
  c.model_n_fft = m.n_fft;
  c.lookahead_frames = m.lookahead_frames;
  c.attn_limit_db = attn_limit_db;
  c.tuning = &model->tuning;
  c.pipeline = &model->pipeline;
  c.processor = nv_inference_process_spectrum_cb;
  c.processor_context = model->engine;
  return 0;
}

void nv_offline_model_close(nv_offline_model* model) {
  if (model == nullptr) return;
  // The record is cleared last, since the engine pointer and the set-ups are needed for their
  // release.
  nv_inference_unload(model->engine);
  nv_model_pipeline_destroy(&model->pipeline);
  std::memset(static_cast<void*>(model), 0, sizeof(*model));
}
