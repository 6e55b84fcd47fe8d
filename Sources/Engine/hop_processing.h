// One hop of the engine, ring-free: a 480-sample input hop becomes a 480-sample output hop,
// either through the model path (pipeline analysis, spectrum processor, blend with the noisy
// spectrum of the frame the model's output belongs to by the attenuation limit, synthesis,
// residual gate) or as a passthrough copy with a recorded reason. Switching paths is smoothed:
// into the model path by a one-hop crossfade from the dry input, out of it by a one-hop ramp
// from the last model gain.
//
//   in --(model path ok)--> gate -> [crossfade in] -> out           mode active, reason none
//   in --(any step fails)--> copy -> [ramp from last model gain] -> out   mode passthrough
//
// The live DSP thread wraps this with its ring cursor and indices; offline denoising calls it
// hop after hop over a buffer. Both get bit-identical results for the same hops.
//
// Real-time safe: no allocation, no lock, no log; spectra and the hop live on the stack. State
// between hops lives in the pipeline (gate, fades), so one pipeline serves one stream.
#pragma once

#include <cstdint>

#include "Engine/model_pipeline.h"

// DSP tunables, in this order; read once from the environment by the DSP thread.
struct nv_dsp_tuning {
  float attn_limit_db;  // +infinity: no limit
  float gate_input_noise_rms;
  float gate_input_noise_peak;
  float gate_speech_rms;
  float gate_speech_peak;
  float gate_hard_mute_rms;
  float gate_floor_rms;
  float gate_open_mult;
  uint32_t gate_hold_hops;
};

extern const nv_dsp_tuning k_default_tuning;

// A model's enhanced spectrum belongs to the analysis frame `lookahead_frames` frames before the
// newest (the lookahead its manifest declares, 1..8), and the strength blend mixes it with that
// frame's noisy spectrum. Four is the lag of the DPDFNet-family models.
inline constexpr uint32_t kNvDpdfnetLookahead = 4;
inline constexpr uint32_t kNvMaxLookaheadFrames = kNvNoisyHistory - 1;

enum : uint32_t {
  NV_DSP_MODE_PASSTHROUGH = 0,
  NV_DSP_MODE_ACTIVE = 1,
};

enum : uint32_t {
  NV_DSP_REASON_NONE = 0,
  NV_DSP_REASON_INFERENCE_DISABLED = 1,
  NV_DSP_REASON_NO_MODEL = 2,
  NV_DSP_REASON_INFERENCE_FAILURE = 3,
  NV_DSP_REASON_GEOMETRY_MISMATCH = 4,
  NV_DSP_REASON_FRAME_PREROLL = 5,
};

// Statistics of one hop (filled per hop; the caller zeroes it) or accumulated over many.
struct nv_dsp_stats {
  uint32_t mode;
  uint32_t reason;
  uint64_t hops_in;
  uint64_t hops_out;
  uint64_t passthrough_hops;
  uint64_t active_hops;
  uint64_t inference_failures;
  uint64_t no_model_hops;
  uint64_t geometry_failures;
  uint64_t pipeline_init_failures;
  uint64_t resampled_hops;
  uint64_t spectral_frames;
  float last_input_peak;  // full scale 1.0
  float last_output_peak;
  // Times the live DSP found its capture cursor overtaken by the writer and skipped to the
  // newest hop instead of replaying overwritten slots.
  uint64_t overrun_skips;
};

// One hop's configuration, built by the caller. A missing configuration means inference off.
struct nv_dsp_config {
  bool inference_enabled;
  bool model_loaded;
  uint32_t model_sample_rate;
  uint32_t model_hop;
  uint32_t model_n_fft;
  uint32_t lookahead_frames;  // the blend's lag; above kNvMaxLookaheadFrames: inference failure
  float attn_limit_db;
  const nv_dsp_tuning* tuning;      // none: k_default_tuning
  nv_model_pipeline* pipeline;      // prepared for this geometry, or none
  nv_spectrum_processor processor;  // none: every model hop is an inference failure
  void* processor_context;
};

// "passthrough", "active", else "unknown". Static strings.
const char* nv_dsp_mode_name(uint32_t mode);
// "none", "inference_disabled", "no_model", "inference_failure", "geometry_mismatch",
// "frame_preroll", else "unknown". Static strings.
const char* nv_dsp_reason_name(uint32_t reason);

// --- Real-time entry point ---

// Processes one hop of n samples (the input side's hop, at most 960) at input_rate_hz. Writes n
// samples to out (out may not alias in). Non-finite input samples are taken as silence. Sets stats' mode, reason and peaks and adds to its
// counters when stats is present. Returns true when the model output was used (mode active);
// false for a passthrough hop, or when in or out is missing or n is 0 or above 960 (nothing
// written, nothing counted).
bool nv_dsp_process_hop(const float* in, float* out, uint32_t n, uint32_t input_rate_hz,
                        const nv_dsp_config* config, nv_dsp_stats* stats);

// --- Measures and small stages, real-time safe, exposed for the live wrapper and tests ---

float nv_hop_peak(const float* hop, uint32_t n);  // largest |x|; 0 for empty or missing
float nv_hop_rms(const float* hop, uint32_t n);   // sqrt(mean x^2) in double; 0 for empty
bool nv_hop_is_finite(const float* hop, uint32_t n);
// Replaces every NaN and infinity by 0; the number replaced.
uint32_t nv_hop_zero_non_finite(float* hop, uint32_t n);
bool nv_spectrum_is_finite(const float* re, const float* im, uint32_t bins);
// Multiplies sample i by from + (i + 1) * (to - from) / n, so the last sample gets `to`.
void nv_apply_gain_ramp(float* hop, uint32_t n, float from, float to);
// 10^(-limit/20); +infinity gives 0 (no blend); NaN, -infinity, negative or above 36 count as 36.
float nv_attn_limit_alpha(float attn_limit_db);
// The residual gate that mutes the model's leftovers in pauses; state lives in the pipeline.
// Nothing happens when pipeline, tuning or hop is missing or n is 0.
void nv_apply_residual_gate(nv_model_pipeline* pipeline, const nv_dsp_tuning* tuning,
                            const float* in, float* hop, uint32_t n);
