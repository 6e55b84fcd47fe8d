/*
 * Turns fixed-size audio hops into one-sided spectra and enhanced spectra back into hops, keeping
 * the half-frame of state that each direction needs. Analysis joins the stored previous hop with
 * the new one, and synthesis joins the stored overlap with the first half of the new inverse
 * frame. Both share one plan and one accelerated transform, so init must succeed before either is
 * called. Every produced spectrum also enters a ring of recent ones, from which a caller can fetch
 * the noisy frame matching a delayed model output.
 */
#include "Engine/model_pipeline.h"

#include <cstring>

#include "Engine/hop_resampler.h"

namespace {

bool geometryDirect(uint32_t input_rate_hz, uint32_t input_hop, uint32_t model_rate_hz,
                    uint32_t model_hop, uint32_t n_fft) {
  return input_rate_hz == model_rate_hz && input_hop == model_hop && n_fft == 2 * model_hop &&
         nv_stft_valid_frame_samples(n_fft);
}

bool geometryResampled(uint32_t input_rate_hz, uint32_t input_hop, uint32_t model_rate_hz,
                       uint32_t model_hop, uint32_t n_fft) {
  // The frame size itself is not checked here; nv_model_frame_init still refuses an unsupported
  // one.
  return nv_resample_hop_supported(input_rate_hz, model_rate_hz, input_hop, model_hop) &&
         n_fft == 2 * model_hop;
}

}  // namespace

int nv_model_frame_init(nv_model_frame* frame, uint32_t n, uint32_t hop) {
  if (frame == nullptr || !nv_stft_valid_frame_samples(n) || hop != n / 2 || hop > kNvMaxModelHop) {
    return -1;
  }
  std::memset(frame, 0, sizeof(*frame));
  if (nv_stft_plan_init(&frame->plan, n) != 0) return -1;
  frame->frame_hop = hop;
  return 0;
}

int nv_model_frame_reset(nv_model_frame* frame) {
  if (frame == nullptr) return -1;
  // The two values are passed by copy, so they survive the memset of the same frame inside init. A
  // zero-filled frame passes n = 0.
  return nv_model_frame_init(frame, frame->plan.frame_samples, frame->frame_hop);
}

int nv_model_pipeline_init(nv_model_pipeline* pipeline, uint32_t input_rate_hz, uint32_t input_hop,
                           uint32_t model_rate_hz, uint32_t model_hop, uint32_t n_fft) {
  if (pipeline == nullptr) return -1;
  const bool direct = geometryDirect(input_rate_hz, input_hop, model_rate_hz, model_hop, n_fft);
  const bool resampled =
      geometryResampled(input_rate_hz, input_hop, model_rate_hz, model_hop, n_fft);
  // Decided before the memset, so a refused geometry does not wipe a pipeline that is still in
  // use.
  if (!direct && !resampled) return -1;
  std::memset(pipeline, 0, sizeof(*pipeline));
  if (nv_model_frame_init(&pipeline->frame, n_fft, model_hop) != 0) return -1;
  if (nv_stft_accel_plan_init(&pipeline->accel, n_fft) != 0) {
    std::memset(pipeline, 0, sizeof(*pipeline));
    return -1;
  }
  pipeline->ready = true;
  pipeline->input_rate_hz = input_rate_hz;
  pipeline->input_hop = input_hop;
  pipeline->model_rate_hz = model_rate_hz;
  pipeline->model_hop = model_hop;
  pipeline->n_fft = n_fft;
  // A geometry that passes both tests takes the direct path, without conversion.
  pipeline->resampling = resampled && !direct;
  return 0;
}

int nv_model_pipeline_reset(nv_model_pipeline* pipeline) {
  if (pipeline == nullptr) return 0;
  // Copied out first because init zeroes the whole structure, these fields included. The destroy
  // must also come before that memset, which would otherwise lose the transform set-ups without
  // releasing them.
  const uint32_t input_rate_hz = pipeline->input_rate_hz;
  const uint32_t input_hop = pipeline->input_hop;
  const uint32_t model_rate_hz = pipeline->model_rate_hz;
  const uint32_t model_hop = pipeline->model_hop;
  const uint32_t n_fft = pipeline->n_fft;
  nv_model_pipeline_destroy(pipeline);
  if (n_fft == 0) return 0;  // cleared: nothing to re-initialise
  return nv_model_pipeline_init(pipeline, input_rate_hz, input_hop, model_rate_hz, model_hop,
                                n_fft);
}

void nv_model_pipeline_destroy(nv_model_pipeline* pipeline) {
  if (pipeline == nullptr) return;
  nv_stft_accel_plan_destroy(&pipeline->accel);
  pipeline->ready = false;
}

uint32_t nv_model_pipeline_bin_count(const nv_model_pipeline* pipeline) {
  return pipeline == nullptr ? 0 : nv_stft_bin_count(&pipeline->frame.plan);
}

int nv_model_pipeline_process_hop(nv_model_pipeline* pipeline, const float* hop, float* noisy_re,
                                  float* noisy_im) {
  if (pipeline == nullptr || hop == nullptr) return -1;
  float resampled[kNvResampleModelHop];
  if (pipeline->resampling) {
    if (nv_resample_48k_to_16k_hop(hop, resampled) != 0) return -1;
    hop = resampled;
    ++pipeline->hops_resampled;
  }
  if (!pipeline->ready) return -1;
  ++pipeline->hops_seen;

  nv_model_frame& frame = pipeline->frame;
  const uint32_t model_hop = frame.frame_hop;
  // The first hop has no predecessor to form a frame with, so it is only stored.
  if (!frame.primed) {
    std::memcpy(frame.previous_hop, hop, model_hop * sizeof(float));
    frame.primed = true;
    return 0;
  }
  // Checked only after priming, so the very first call may pass null outputs.
  if (noisy_re == nullptr || noisy_im == nullptr) return -1;

  // The older hop fills the first half: with a hop of 160 the frame is samples 0..159 old and
  // 160..319 new.
  float samples[kNvStftMaxFrame];
  std::memcpy(samples, frame.previous_hop, model_hop * sizeof(float));
  std::memcpy(samples + model_hop, hop, model_hop * sizeof(float));
  if (nv_stft_accel_analyze(&pipeline->accel, samples, noisy_re, noisy_im) != 0) return -1;

  const uint32_t bins = nv_stft_bin_count(&frame.plan);
  // The tenth spectrum (history_count 9) lands in slot 0 again and replaces the oldest.
  const uint64_t slot = pipeline->history_count % kNvNoisyHistory;
  std::memcpy(pipeline->noisy_re_history[slot], noisy_re, bins * sizeof(float));
  std::memcpy(pipeline->noisy_im_history[slot], noisy_im, bins * sizeof(float));
  ++pipeline->history_count;
  // Replaced only after the analysis succeeded and the old hop has been used; earlier, both halves
  // of the frame would be the same hop.
  std::memcpy(frame.previous_hop, hop, model_hop * sizeof(float));
  ++frame.frames_analysed;
  ++pipeline->spectra_produced;
  return 1;
}

bool nv_model_pipeline_get_aligned_noisy(const nv_model_pipeline* pipeline, uint32_t lag, float* re,
                                         float* im, uint32_t bins) {
  if (pipeline == nullptr || re == nullptr || im == nullptr) return false;
  if (bins == 0 || bins >= kNvStftMaxBins + 1 || bins != nv_model_pipeline_bin_count(pipeline)) {
    return false;
  }
  // After three spectra only lags 0..2 exist. This test also keeps the subtraction below from
  // wrapping under zero.
  if (lag >= kNvNoisyHistory || pipeline->history_count <= lag) return false;
  // With history_count 12 and lag 2 the wanted running number is 9, which sits in slot 0.
  const uint64_t slot = (pipeline->history_count - 1 - lag) % kNvNoisyHistory;
  std::memcpy(re, pipeline->noisy_re_history[slot], bins * sizeof(float));
  std::memcpy(im, pipeline->noisy_im_history[slot], bins * sizeof(float));
  return true;
}

int nv_model_pipeline_synthesize_hop(nv_model_pipeline* pipeline, const float* enhanced_re,
                                     const float* enhanced_im, float* out) {
  if (pipeline == nullptr || !pipeline->ready || enhanced_re == nullptr || enhanced_im == nullptr ||
      out == nullptr) {
    return -1;
  }
  nv_model_frame& frame = pipeline->frame;
  const uint32_t model_hop = frame.frame_hop;
  // The first half starts as the tail of the last frame and the second half as zero, so the
  // overlap-add completes the first and begins the second.
  float acc[kNvStftMaxFrame] = {};
  std::memcpy(acc, frame.overlap, model_hop * sizeof(float));
  float time[kNvStftMaxFrame];
  if (nv_stft_accel_inverse(&pipeline->accel, enhanced_re, enhanced_im, time) != 0) return -1;
  if (nv_istft_overlap_add(&frame.plan, time, acc) != 0) return -1;

  // Saved only after both transform steps succeeded, so a failed transform leaves the old tail in
  // place.
  std::memcpy(frame.overlap, acc + model_hop, model_hop * sizeof(float));
  frame.synthesized = true;
  ++frame.frames_synthesized;
  if (pipeline->resampling) return nv_resample_16k_to_48k_hop(acc, out);
  // On the direct path input_hop equals model_hop, so this is exactly the finished first half.
  std::memcpy(out, acc, pipeline->input_hop * sizeof(float));
  return 0;
}
