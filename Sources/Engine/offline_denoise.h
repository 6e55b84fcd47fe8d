// Offline denoising: a whole 48 kHz mono buffer through exactly the hop processing of the live
// DSP, hop after hop on the calling thread, plus the set-up that loads a private copy of a model
// for it (engine, pipeline and hop configuration).
//
//   nv_offline_model_open(preflight) -> engine (warmed up) + pipeline (reset) + config
//   nv_offline_denoise_ex(in, config, out) ... as often as wanted; the model state carries on
//   nv_offline_model_close()
//
// Output hop h is the processed form of input hop h: the model's pre-roll hops come out as the
// dry input, and the one-hop analysis/synthesis delay shows as a delay inside the output. A
// trailing remainder shorter than one hop is ignored.
//
// Threads: any one worker thread per model/pipeline; nothing here is shared. Nothing logs.
#pragma once

#include <cstdint>

#include "Engine/hop_processing.h"
#include "Engine/inference.h"
#include "Engine/model_manifest.h"
#include "Engine/model_pipeline.h"

inline constexpr uint32_t kNvOfflineRate = 48000;
inline constexpr uint32_t kNvOfflineHop = 480;

// Runs floor(in_frames / 480) hops of `in` through nv_dsp_process_hop with `config`. Each output
// hop is copied to out while it fits in out_capacity; out_frames receives the samples written.
// hop_active[h] (one entry per hop, optional) tells whether hop h used the model output; stats
// (optional) receives the totals of this call. 0; -1 when in, config, out or out_frames is
// missing (nothing written).
int nv_offline_denoise_ex(const float* in, uint32_t in_frames, const nv_dsp_config* config,
                          float* out, uint32_t out_capacity, uint32_t* out_frames, bool* hop_active,
                          nv_dsp_stats* stats);

// The same without hop flags and statistics.
int nv_offline_denoise(const float* in, uint32_t in_frames, const nv_dsp_config* config, float* out,
                       uint32_t out_capacity, uint32_t* out_frames);

// A private model for offline runs. `config` points at `pipeline` and `engine`, so the record
// must stay where it was opened.
struct nv_offline_model {
  nv_inference* engine;
  nv_model_pipeline pipeline;
  nv_dsp_config config;
  nv_dsp_tuning tuning;
  uint32_t warmup_ms;
};

// Control side (allocates, loads the runtime session). Loads the preflighted model, checks it
// is ready, warms it up, and sets up and resets a 48 kHz / 480-sample pipeline for its geometry;
// the configuration has inference on, the manifest's geometry and lookahead, attn_limit_db and
// a copy of `tuning` (the default table when none). 0 on success; -1 when an argument is missing,
// and then *error (when error is present) is "load" (the model did not load) or "process" (the
// pipeline could not be set up); the record is left cleared.
int nv_offline_model_open(const nv_model_preflight* preflight, float attn_limit_db,
                          const nv_dsp_tuning* tuning, nv_offline_model* model, const char** error);

// Releases the engine and the pipeline's set-ups and clears the record. Null or cleared is fine.
void nv_offline_model_close(nv_offline_model* model);
