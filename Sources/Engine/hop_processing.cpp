/*
 * Produces one output hop per input hop, choosing each time between the model's result and the
 * cleaned dry input. nv_dsp_process_hop copies and cleans the input, compares the configured
 * geometry with the pipeline and lets runModelPath try; any reason other than NONE leads to the
 * one passthrough branch. The two branches hand over through the pipeline: passthrough sets
 * fade_in_pending, a successful model hop sets fade_out_pending and last_model_gain, and the other
 * side uses them up on the next switch. Hops of a stream therefore have to arrive in order, and
 * calls sharing a pipeline must not overlap.
 */
#include "Engine/hop_processing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// Filled by position, so the order has to follow nv_dsp_tuning. The hold of 70 hops lasts 700 ms
// with 480-sample hops at 48 kHz. The blend in runModelPath takes its limit from the config, not
// from the first entry here.
const nv_dsp_tuning k_default_tuning = {
    std::numeric_limits<float>::infinity(),  // attn_limit_db
    0.006f,                                  // gate_input_noise_rms
    0.02f,                                   // gate_input_noise_peak
    0.01f,                                   // gate_speech_rms
    0.035f,                                  // gate_speech_peak
    0.001f,                                  // gate_hard_mute_rms
    0.003f,                                  // gate_floor_rms
    3.0f,                                    // gate_open_mult
    70,                                      // gate_hold_hops
};

namespace {

constexpr float kMaxAttnLimitDb = 36.0f;
// Share of the remaining distance to the target covered in one hop. Opening from 0 towards 1 gives
// 0.65, then 0.8775; closing from 1 towards 0 gives 0.92, then about 0.846, so speech returns fast
// and tails fade slowly.
constexpr float kGateOpenCoefficient = 0.65f;
constexpr float kGateCloseCoefficient = 0.08f;

// Asked only after pipelineMatches has failed, to choose which failure reason is recorded; it
// never enables the model path.
bool directCompatible(const nv_dsp_config& config, uint32_t input_rate_hz, uint32_t n) {
  // The pipeline's own direct rule: frames of two hops.
  return config.model_sample_rate == input_rate_hz && config.model_hop == n &&
         config.model_n_fft == 2 * config.model_hop &&
         nv_stft_valid_frame_samples(config.model_n_fft);
}

bool pipelineMatches(const nv_model_pipeline* p, const nv_dsp_config& config,
                     uint32_t input_rate_hz, uint32_t n) {
  // The null test must come first, since the rest dereferences p. A match also guarantees that n
  // is the pipeline's own input hop, which runModelPath relies on.
  return p != nullptr && p->input_rate_hz == input_rate_hz && p->input_hop == n &&
         p->model_rate_hz == config.model_sample_rate && p->model_hop == config.model_hop &&
         p->n_fft == config.model_n_fft;
}

// enhanced = alpha * noisy + (1 - alpha) * enhanced, real and imaginary parts alike.
void blendWithNoisyReference(float alpha, const float* noisy_re, const float* noisy_im, float* re,
                             float* im, uint32_t bins) {
  for (uint32_t k = 0; k < bins; ++k) {
    // A bin the model has zeroed still keeps alpha of the noisy value: with alpha 0.1, noisy 0.5
    // and enhanced 0 the result is 0.05.
    re[k] = alpha * noisy_re[k] + (1.0f - alpha) * re[k];
    im[k] = alpha * noisy_im[k] + (1.0f - alpha) * im[k];
  }
}

// The model path. Returns the reason: NONE with the processed hop in out, anything else when
// the hop has to pass through. Statistics are those of the model path itself.
uint32_t runModelPath(const float* in, float* out, uint32_t n, const nv_dsp_config& config,
                      nv_dsp_stats& stats, float& out_peak) {
  nv_model_pipeline* p = config.pipeline;
  const uint32_t bins = nv_model_pipeline_bin_count(p);
  float noisy_re[kNvStftMaxBins];
  float noisy_im[kNvStftMaxBins];
  // A negative result is a failure, 0 means no spectrum to process yet, and 1 is counted as a new
  // frame. The resampling counter below also rises on hops that yield no frame.
  const int r = nv_model_pipeline_process_hop(p, in, noisy_re, noisy_im);
  if (r < 0) return NV_DSP_REASON_GEOMETRY_MISMATCH;
  if (p->resampling) ++stats.resampled_hops;
  if (r == 1) ++stats.spectral_frames;
  if (r == 0) return NV_DSP_REASON_FRAME_PREROLL;

  float re[kNvStftMaxBins];
  float im[kNvStftMaxBins];
  // out is not written until the very end, so each early return from here on leaves it to the
  // caller's passthrough copy.
  if (config.processor == nullptr ||
      !config.processor(config.processor_context, noisy_re, noisy_im, re, im, bins)) {
    return NV_DSP_REASON_INFERENCE_FAILURE;
  }
  // Checked before synthesis, so that a bad bin cannot reach the overlap carried into later hops.
  if (!nv_spectrum_is_finite(re, im, bins)) return NV_DSP_REASON_INFERENCE_FAILURE;

  const float alpha = nv_attn_limit_alpha(config.attn_limit_db);
  if (alpha > 0.0f) {
    // The output is blended with the noisy frame it belongs to, not a fixed one: any other
    // frame mixes in audio from another moment.
    if (config.lookahead_frames > kNvMaxLookaheadFrames) return NV_DSP_REASON_INFERENCE_FAILURE;
    float old_re[kNvStftMaxBins];
    float old_im[kNvStftMaxBins];
    if (!nv_model_pipeline_get_aligned_noisy(p, config.lookahead_frames, old_re, old_im, bins)) {
      return NV_DSP_REASON_FRAME_PREROLL;
    }
    blendWithNoisyReference(alpha, old_re, old_im, re, im, bins);
  }

  // Both values are read before the synthesis call, because the decisions below concern the state
  // this hop started from. The call comes first in the condition, so synthesis advances even when
  // its first hop is then withheld.
  const bool synthesized_before = p->frame.synthesized;
  const uint64_t frames_synthesized_before = p->frame.frames_synthesized;
  float hop[kNvStftMaxFrame];
  if (nv_model_pipeline_synthesize_hop(p, re, im, hop) != 0 || !synthesized_before) {
    return NV_DSP_REASON_FRAME_PREROLL;
  }
  out_peak = nv_hop_peak(hop, n);
  if (!nv_hop_is_finite(hop, n)) return NV_DSP_REASON_INFERENCE_FAILURE;
  // With a lookahead of 4, prior counts 0 to 3 are withheld and 4 is the first that passes. This
  // holds without the blend too, which is skipped when alpha is 0.
  if (frames_synthesized_before < config.lookahead_frames) return NV_DSP_REASON_FRAME_PREROLL;

  // Gating precedes the crossfade, so the gate measures pure model output and does not attenuate
  // the dry part mixed in below.
  nv_apply_residual_gate(p, config.tuning != nullptr ? config.tuning : &k_default_tuning, in, hop,
                         n);
  if (p->fade_in_pending) {
    for (uint32_t i = 0; i < n; ++i) {
      // t runs from 1/n to exactly 1, so the last sample is wholly the model's and the next hop
      // continues without a step.
      const float t = static_cast<float>(i + 1) / static_cast<float>(n);
      hop[i] = (1.0f - t) * in[i] + t * hop[i];
    }
    p->fade_in_pending = false;
  }
  out_peak = nv_hop_peak(hop, n);
  std::memcpy(out, hop, n * sizeof(float));

  const float in_rms = nv_hop_rms(in, n);
  // Silent input would divide by zero, so it counts as gain 1. Input RMS 0.1 and output RMS 0.02
  // give 0.2, the level from which a following passthrough hop ramps up; the clamp keeps that ramp
  // from starting above the dry level.
  const float gain = in_rms == 0.0f ? 1.0f : nv_hop_rms(hop, n) / in_rms;
  p->last_model_gain = std::clamp(gain, 0.0f, 1.0f);
  p->fade_out_pending = true;
  return NV_DSP_REASON_NONE;
}

}  // namespace

const char* nv_dsp_mode_name(uint32_t mode) {
  switch (mode) {
    case NV_DSP_MODE_PASSTHROUGH:
      return "passthrough";
    case NV_DSP_MODE_ACTIVE:
      return "active";
    default:
      return "unknown";
  }
}

const char* nv_dsp_reason_name(uint32_t reason) {
  switch (reason) {
    case NV_DSP_REASON_NONE:
      return "none";
    case NV_DSP_REASON_INFERENCE_DISABLED:
      return "inference_disabled";
    case NV_DSP_REASON_NO_MODEL:
      return "no_model";
    case NV_DSP_REASON_INFERENCE_FAILURE:
      return "inference_failure";
    case NV_DSP_REASON_GEOMETRY_MISMATCH:
      return "geometry_mismatch";
    case NV_DSP_REASON_FRAME_PREROLL:
      return "frame_preroll";
    default:
      return "unknown";
  }
}

bool nv_dsp_process_hop(const float* raw_in, float* out, uint32_t n, uint32_t input_rate_hz,
                        const nv_dsp_config* config, nv_dsp_stats* stats) {
  // The upper bound on n protects the fixed stack buffers here and in runModelPath.
  if (raw_in == nullptr || out == nullptr || n == 0 || n > kNvStftMaxFrame) return false;
  // A NaN or infinity from the device would poison the model's recurrent state and the
  // overlap; it becomes silence before any stage sees it.
  float in[kNvStftMaxFrame];
  std::memcpy(in, raw_in, n * sizeof(float));
  nv_hop_zero_non_finite(in, n);
  // A throwaway target when the caller wants no statistics, so the code below can count without
  // null checks.
  nv_dsp_stats local{};
  nv_dsp_stats& s = stats != nullptr ? *stats : local;

  const float in_peak = nv_hop_peak(in, n);
  float out_peak = 0.0f;
  // Stands when there is no config or inference is off; the branches below replace it otherwise.
  uint32_t reason = NV_DSP_REASON_INFERENCE_DISABLED;
  nv_model_pipeline* pipeline = config != nullptr ? config->pipeline : nullptr;

  if (config != nullptr && config->inference_enabled && config->model_loaded) {
    if (pipelineMatches(pipeline, *config, input_rate_hz, n)) {
      reason = runModelPath(in, out, n, *config, s, out_peak);
    } else {
      // A direct 48 kHz model whose pipeline failed to set up is an inference failure; any
      // other geometry without a pipeline is a mismatch.
      reason = directCompatible(*config, input_rate_hz, n) ? NV_DSP_REASON_INFERENCE_FAILURE
                                                           : NV_DSP_REASON_GEOMETRY_MISMATCH;
    }
  } else if (config != nullptr && config->inference_enabled) {
    reason = NV_DSP_REASON_NO_MODEL;
  }

  const bool active = reason == NV_DSP_REASON_NONE;
  if (!active) {
    // Set on every passthrough hop, preroll included, so the first model hop after any gap is
    // crossfaded.
    if (pipeline != nullptr) pipeline->fade_in_pending = true;
    std::memcpy(out, in, n * sizeof(float));
    if (pipeline != nullptr && pipeline->fade_out_pending) {
      // Only the first hop after model output is ramped; clearing the flag makes later ones plain
      // copies. From a gain of 0.2 with n = 480, the first sample gets about 0.2017 and the last
      // 1.
      nv_apply_gain_ramp(out, n, pipeline->last_model_gain, 1.0f);
      pipeline->fade_out_pending = false;
      out_peak = nv_hop_peak(out, n);
    } else {
      out_peak = in_peak;
    }
    ++s.passthrough_hops;
    // Disabled inference and preroll count as passthrough only, not as failures.
    if (reason == NV_DSP_REASON_NO_MODEL) ++s.no_model_hops;
    if (reason == NV_DSP_REASON_INFERENCE_FAILURE) ++s.inference_failures;
    if (reason == NV_DSP_REASON_GEOMETRY_MISMATCH) ++s.geometry_failures;
    s.mode = NV_DSP_MODE_PASSTHROUGH;
  } else {
    ++s.active_hops;
    s.mode = NV_DSP_MODE_ACTIVE;
  }
  ++s.hops_in;
  ++s.hops_out;
  s.reason = reason;
  s.last_input_peak = in_peak;
  s.last_output_peak = out_peak;
  return active;
}

float nv_hop_peak(const float* hop, uint32_t n) {
  if (hop == nullptr) return 0.0f;
  float peak = 0.0f;
  // std::max keeps peak when the sample is NaN, so a finite peak does not prove a finite hop;
  // nv_hop_is_finite has to be asked separately.
  for (uint32_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(hop[i]));
  return peak;
}

float nv_hop_rms(const float* hop, uint32_t n) {
  if (hop == nullptr || n == 0) return 0.0f;
  double sum = 0.0;
  for (uint32_t i = 0; i < n; ++i) sum += static_cast<double>(hop[i]) * hop[i];
  return static_cast<float>(std::sqrt(sum / n));
}

bool nv_hop_is_finite(const float* hop, uint32_t n) {
  if (hop == nullptr) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!std::isfinite(hop[i])) return false;
  }
  return true;
}

uint32_t nv_hop_zero_non_finite(float* hop, uint32_t n) {
  if (hop == nullptr) return 0;
  uint32_t replaced = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!std::isfinite(hop[i])) {
      hop[i] = 0.0f;
      ++replaced;
    }
  }
  return replaced;
}

bool nv_spectrum_is_finite(const float* re, const float* im, uint32_t bins) {
  return nv_hop_is_finite(re, bins) && nv_hop_is_finite(im, bins);
}

void nv_apply_gain_ramp(float* hop, uint32_t n, float from, float to) {
  if (hop == nullptr || n == 0) return;
  const float step = (to - from) / static_cast<float>(n);
  // From 0 to 1 over 4 samples the gains are 0.25, 0.5, 0.75 and 1. Starting one step in means a
  // ramp that begins where the last one ended does not repeat that gain.
  for (uint32_t i = 0; i < n; ++i) hop[i] *= from + static_cast<float>(i + 1) * step;
}

float nv_attn_limit_alpha(float attn_limit_db) {
  if (std::isinf(attn_limit_db) && attn_limit_db > 0.0f) return 0.0f;
  float limit = attn_limit_db;
  if (std::isnan(limit) || limit < 0.0f || limit > kMaxAttnLimitDb) limit = kMaxAttnLimitDb;
  // A limit of 20 dB gives 0.1 and 36 dB about 0.016, while 0 dB gives 1, which keeps the noisy
  // spectrum unchanged.
  return std::pow(10.0f, -limit / 20.0f);
}

// Decides one gain per hop from the levels of the dry input and the model output, then ramps from
// the previous hop's gain to it, so the level does not jump at hop borders.
void nv_apply_residual_gate(nv_model_pipeline* pipeline, const nv_dsp_tuning* tuning,
                            const float* in, float* hop, uint32_t n) {
  if (pipeline == nullptr || tuning == nullptr || hop == nullptr || n == 0) return;
  const float in_rms = nv_hop_rms(in, n);
  const float in_peak = nv_hop_peak(in, n);
  const float out_rms = nv_hop_rms(hop, n);
  const float out_peak = nv_hop_peak(hop, n);

  nv_model_pipeline& p = *pipeline;
  if (!p.gate_ready) {
    p.gate_noise_rms = tuning->gate_floor_rms;
    p.gate_gain = 1.0f;
    p.gate_hold_left = 0;
    p.gate_ready = true;
  }
  // Model output alone can count as speech: with the defaults a peak of 0.008 is enough, however
  // quiet the input.
  const bool speech = in_rms >= tuning->gate_speech_rms || in_peak >= tuning->gate_speech_peak ||
                      out_peak >= 8.0f * tuning->gate_hard_mute_rms;
  if (speech) {
    p.gate_hold_left = tuning->gate_hold_hops;
  } else if (p.gate_hold_left > 0) {
    // The decrement precedes the mute test, so after speech with a hold of 70 the 70th non-speech
    // hop is the first that can be muted.
    --p.gate_hold_left;
  }
  if (in_rms > 0.0f && in_rms < tuning->gate_input_noise_rms) {
    // Learns only from quiet hops, and skips digital silence so that it cannot pull the estimate
    // to zero. An estimate of 0.003 and an input of 0.005 give 0.0032.
    p.gate_noise_rms = 0.9f * p.gate_noise_rms + 0.1f * in_rms;
  }
  const float threshold =
      std::max(p.gate_noise_rms * tuning->gate_open_mult, tuning->gate_floor_rms);
  const bool quiet =
      in_rms < tuning->gate_input_noise_rms && in_peak < tuning->gate_input_noise_peak;

  // Mutes within one hop, bypassing the slow closing coefficient. With the initial default
  // threshold of 0.009, quiet input mutes output below 0.0135.
  if (p.gate_hold_left == 0 &&
      (out_rms < tuning->gate_hard_mute_rms || (quiet && out_rms < 1.5f * threshold))) {
    nv_apply_gain_ramp(hop, n, p.gate_gain, 0.0f);
    p.gate_gain = 0.0f;
    return;
  }
  float target = 1.0f;
  if (out_rms < threshold) {
    // RMS is not negative, so getting here means threshold is above zero. Output at half the
    // threshold gives a target of 0.0625, and a gate at gain 1 moves to 0.925 in this hop. This
    // also applies during the hold.
    const float ratio = std::clamp(out_rms / threshold, 0.0f, 1.0f);
    target = ratio * ratio * ratio * ratio;
  }
  const float coefficient = target > p.gate_gain ? kGateOpenCoefficient : kGateCloseCoefficient;
  const float gain = (1.0f - coefficient) * p.gate_gain + coefficient * target;
  nv_apply_gain_ramp(hop, n, p.gate_gain, gain);
  p.gate_gain = gain;
}
