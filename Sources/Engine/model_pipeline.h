// The model pipeline between the rings' 480-sample 48 kHz hops and a model that works on one
// one-sided spectrum per hop:
//
//   hop (48 kHz) -> [48k->16k for 16 kHz models] -> frame = previous hop + hop -> spectrum
//        spectrum -> (caller's spectrum processor) -> enhanced spectrum
//        enhanced -> inverse + overlap-add -> model-rate hop -> [16k->48k] -> hop (48 kHz)
//
// It keeps the last nine noisy spectra so a caller can blend in the noisy frame that a delayed
// model output belongs to (a model may declare up to eight frames of lookahead). Analysis and
// synthesis delay the signal by exactly one hop.
//
// Threading: one owner thread at a time, no internal lock. Init, reset and destroy allocate or
// free the FFT set-ups (control side, or the DSP thread when the geometry changes); process_hop,
// get_aligned_noisy and synthesize_hop are real-time safe: no allocation, no lock, no log.
// Failures are reported only by return values.
#pragma once

#include <cstdint>

#include "Engine/stft.h"

inline constexpr uint32_t kNvMaxModelHop = kNvStftMaxFrame / 2;
inline constexpr uint32_t kNvNoisyHistory = 9;  // lags 0..8

// The noise-removal model as the pipeline's caller sees it: turns a noisy one-sided spectrum
// of `bins` bins into an enhanced one. true when out_re/out_im hold the result.
using nv_spectrum_processor = bool (*)(void* context, const float* noisy_re, const float* noisy_im,
                                       float* out_re, float* out_im, uint32_t bins);

// One analysis/synthesis frame state. Begins with its plan.
struct nv_model_frame {
  nv_stft_plan plan;
  uint32_t frame_hop;
  bool primed;       // a previous hop is held, so analysis can produce spectra
  bool synthesized;  // at least one synthesis since initialisation
  uint64_t frames_analysed;
  uint64_t frames_synthesized;
  float previous_hop[kNvMaxModelHop];  // model-rate samples of the previous input hop
  float overlap[kNvMaxModelHop];       // second half of the last synthesised frame
};

struct nv_model_pipeline {
  nv_model_frame frame;  // first member: &pipeline.frame.plan gives the pipeline's plan
  nv_stft_accel_plan accel;
  float noisy_re_history[kNvNoisyHistory][kNvStftMaxBins];  // slot = running number mod 9
  float noisy_im_history[kNvNoisyHistory][kNvStftMaxBins];
  uint64_t history_count;
  bool ready;
  uint32_t input_rate_hz;
  uint32_t input_hop;
  uint32_t model_rate_hz;
  uint32_t model_hop;
  uint32_t n_fft;
  bool resampling;
  uint64_t hops_seen;
  uint64_t hops_resampled;
  uint64_t spectra_produced;
  // State of the per-hop processing (residual gate, crossfades). Kept here so that it restarts
  // whenever the pipeline does; the pipeline itself only clears it.
  float gate_gain;
  float gate_noise_rms;
  uint32_t gate_hold_left;
  bool gate_ready;
  bool fade_in_pending;
  bool fade_out_pending;
  float last_model_gain;
};

// 0; -1 when the frame is missing, n is not 320 or 960, or hop is not n/2.
int nv_model_frame_init(nv_model_frame* frame, uint32_t n, uint32_t hop);
// Re-initialises with the frame's own n and hop; -1 when missing or never initialised.
int nv_model_frame_reset(nv_model_frame* frame);

// Accepts a direct geometry (input rate = model rate, input hop = model hop, n_fft = 2 * hop,
// n_fft 320 or 960) or the resampled 48000/480 -> 16000/160 with n_fft 320. On an unsupported
// geometry returns -1 and leaves the pipeline untouched; on a failed plan -1 with the pipeline
// cleared. Allocates the FFT set-ups; the caller destroys them with nv_model_pipeline_destroy.
int nv_model_pipeline_init(nv_model_pipeline* pipeline, uint32_t input_rate_hz, uint32_t input_hop,
                           uint32_t model_rate_hz, uint32_t model_hop, uint32_t n_fft);
// Destroys and initialises again with the stored geometry: history, priming, overlap, counters
// and the per-hop processing state start afresh. A missing or cleared pipeline is ignored.
int nv_model_pipeline_reset(nv_model_pipeline* pipeline);
// Releases the FFT set-ups and clears `ready`; other fields stay. Missing or cleared is fine.
void nv_model_pipeline_destroy(nv_model_pipeline* pipeline);

// The pipeline's bin count (161 or 481), or 0 when missing or never initialised.
uint32_t nv_model_pipeline_bin_count(const nv_model_pipeline* pipeline);

// --- Real-time entry points (the DSP thread, or an offline worker) ---

// hop: input_hop samples. 1: noisy_re/noisy_im (bins each) hold the newest spectrum; 0: the
// first hop only primes the pipeline, outputs untouched; -1: missing argument, not ready, or
// a failed transform (history, counters and previous hop then unchanged).
int nv_model_pipeline_process_hop(nv_model_pipeline* pipeline, const float* hop, float* noisy_re,
                                  float* noisy_im);
// Copies the spectrum produced `lag` frames before the newest (0 = newest). false, writing
// nothing, unless 0 < bins < 482, bins matches the pipeline, lag < 9 and enough spectra exist.
bool nv_model_pipeline_get_aligned_noisy(const nv_model_pipeline* pipeline, uint32_t lag, float* re,
                                         float* im, uint32_t bins);
// Synthesises one output hop (input_hop samples) from an enhanced one-sided spectrum. 0; -1
// when not ready or a pointer is missing (overlap then unchanged).
int nv_model_pipeline_synthesize_hop(nv_model_pipeline* pipeline, const float* enhanced_re,
                                     const float* enhanced_im, float* out);
