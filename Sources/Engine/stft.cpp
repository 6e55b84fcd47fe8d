/*
 * Takes one real frame to a spectrum and back in two parallel ways: direct double-precision sums
 * over all n bins, and real FFT calls over n/2 + 1 bins, with pack and unpack as the bridge
 * between the two layouts. A plan must be initialised first, since both ways read its frame size
 * and window. The window is applied in the forward transform and again in the overlap-add, but not
 * in the inverse, so a signal comes back at its own level only when all three steps run with the
 * same plan.
 */
#include "Engine/stft.h"

#include <kiss_fftr.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// A zero-filled plan fails here as well, because 0 is not a valid frame size.
bool planValid(const nv_stft_plan* plan) {
  return plan != nullptr && nv_stft_valid_frame_samples(plan->frame_samples);
}

}  // namespace

bool nv_stft_valid_frame_samples(uint32_t n) {
  return n == kNvStftSmallFrame || n == kNvStftLargeFrame;
}

int nv_stft_plan_init(nv_stft_plan* plan, uint32_t n) {
  if (plan == nullptr || !nv_stft_valid_frame_samples(n)) return -1;
  plan->frame_samples = n;
  // Runs over the whole array, so a plan for 320 has zeros in entries 320 to 959.
  for (uint32_t i = 0; i < kNvStftMaxFrame; ++i) {
    if (i >= n) {
      plan->window[i] = 0.0f;
      continue;
    }
    // The half-sample offset makes the window symmetric. Moving i by n/2 turns s * s into 1 - s *
    // s, so the squares of the two window values add up to 1, which is what lets two windowed
    // passes at a hop of n/2 rebuild the signal. With n = 320, w[0] is about 0.000038 and w[160]
    // is almost 1.
    const double s = std::sin(std::numbers::pi * (i + 0.5) / n);
    plan->window[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
  }
  return 0;
}

// 320 gives 161 bins and 960 gives 481.
uint32_t nv_stft_bin_count(const nv_stft_plan* plan) {
  return planValid(plan) ? plan->frame_samples / 2 + 1 : 0;
}

// Fills all n bins, so both outputs need room for n floats, not n/2 + 1. The frame is read again
// for every bin and must not overlap the outputs.
int nv_stft_analyze_ref(const nv_stft_plan* plan, const float* frame, float* out_re,
                        float* out_im) {
  if (!planValid(plan) || frame == nullptr || out_re == nullptr || out_im == nullptr) return -1;
  const uint32_t n = plan->frame_samples;
  for (uint32_t k = 0; k < n; ++k) {
    double re = 0.0;
    double im = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(frame[i]) * static_cast<double>(plan->window[i]);
      // k*i stays exact in 64 bits; reducing it mod n keeps the angle small and accurate.
      const double theta = -2.0 * std::numbers::pi * static_cast<double>((uint64_t{k} * i) % n) / n;
      re = std::fma(x, std::cos(theta), re);
      im = std::fma(x, std::sin(theta), im);
    }
    out_re[k] = static_cast<float>(re);
    out_im[k] = static_cast<float>(im);
  }
  return 0;
}

int nv_stft_inverse_ref(const nv_stft_plan* plan, const float* in_re, const float* in_im,
                        float* out) {
  if (!planValid(plan) || in_re == nullptr || in_im == nullptr || out == nullptr) return -1;
  const uint32_t n = plan->frame_samples;
  // Every output sample reads the whole spectrum again, so out must not share memory with the
  // inputs.
  for (uint32_t i = 0; i < n; ++i) {
    double y = 0.0;
    for (uint32_t k = 0; k < n; ++k) {
      const double phi = 2.0 * std::numbers::pi * static_cast<double>((uint64_t{k} * i) % n) / n;
      // The real part of (re + j im)(cos + j sin) is re cos - im sin; these two steps add its two
      // terms.
      y = std::fma(static_cast<double>(in_re[k]), std::cos(phi), y);
      y = std::fma(-static_cast<double>(in_im[k]), std::sin(phi), y);
    }
    // Undoes the gain of the unscaled forward sum: a spectrum with only in_re[0] = 320 gives y =
    // 320 and, for n = 320, a sample of 1.
    out[i] = static_cast<float>(y / n);
  }
  return 0;
}

int nv_stft_pack_onesided(const nv_stft_plan* plan, const float* full_re, const float* full_im,
                          float* out_re, float* out_im) {
  if (!planValid(plan) || full_re == nullptr || full_im == nullptr || out_re == nullptr ||
      out_im == nullptr) {
    return -1;
  }
  const uint32_t bins = plan->frame_samples / 2 + 1;
  std::memcpy(out_re, full_re, bins * sizeof(float));
  std::memcpy(out_im, full_im, bins * sizeof(float));
  return 0;
}

int nv_stft_unpack_onesided(const nv_stft_plan* plan, const float* re, const float* im,
                            float* full_re, float* full_im) {
  if (!planValid(plan) || re == nullptr || im == nullptr || full_re == nullptr ||
      full_im == nullptr) {
    return -1;
  }
  const uint32_t n = plan->frame_samples;
  const uint32_t half = n / 2;
  // Clearing comes before the copy, so the full arrays must not be the one-sided inputs.
  std::memset(full_re, 0, n * sizeof(float));
  std::memset(full_im, 0, n * sizeof(float));
  std::memcpy(full_re, re, (half + 1) * sizeof(float));
  std::memcpy(full_im, im, (half + 1) * sizeof(float));
  // DC and Nyquist have no mirror bin, so both ends are left out. For n = 320, k = 1 fills bin 319
  // and k = 159 fills bin 161.
  for (uint32_t k = 1; k < half; ++k) {
    full_re[n - k] = re[k];
    full_im[n - k] = -im[k];
  }
  full_re[0] = re[0];
  full_im[0] = 0.0f;
  full_re[half] = re[half];
  full_im[half] = 0.0f;
  return 0;
}

// Only adds; clearing acc and moving it on by a hop between frames is left to the caller.
int nv_istft_overlap_add(const nv_stft_plan* plan, const float* frame, float* acc) {
  if (!planValid(plan) || frame == nullptr || acc == nullptr) return -1;
  for (uint32_t i = 0; i < plan->frame_samples; ++i) {
    acc[i] = std::fma(frame[i], plan->window[i], acc[i]);
  }
  return 0;
}

int nv_stft_accel_plan_init(nv_stft_accel_plan* accel, uint32_t n) {
  if (accel == nullptr) return -1;
  // Both pointers must be null before anything can fail, so that destroy releases only what was
  // made. Set-ups still held by the structure would be lost here.
  std::memset(accel, 0, sizeof(*accel));
  if (nv_stft_plan_init(&accel->plan, n) != 0) return -1;
  // The second argument picks the direction, 0 forward and 1 inverse. The real FFT needs an even
  // length, which both valid sizes are.
  accel->forward_setup = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  accel->inverse_setup = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
  if (accel->forward_setup == nullptr || accel->inverse_setup == nullptr) {
    nv_stft_accel_plan_destroy(accel);
    return -1;
  }
  return 0;
}

void nv_stft_accel_plan_destroy(nv_stft_accel_plan* accel) {
  if (accel == nullptr) return;
  if (accel->forward_setup != nullptr) kiss_fftr_free(accel->forward_setup);
  if (accel->inverse_setup != nullptr) kiss_fftr_free(accel->inverse_setup);
  // Nulls the pointers, so a second destroy frees nothing.
  std::memset(accel, 0, sizeof(*accel));
}

int nv_stft_accel_analyze(nv_stft_accel_plan* accel, const float* frame, float* out_re,
                          float* out_im) {
  // The set-up pointer stands for the plan's validity too: init makes it only after the frame size
  // has passed.
  if (accel == nullptr || accel->forward_setup == nullptr || frame == nullptr ||
      out_re == nullptr || out_im == nullptr) {
    return -1;
  }
  const uint32_t n = accel->plan.frame_samples;
  const uint32_t bins = n / 2 + 1;
  float in[kNvStftMaxFrame] = {};  // cleared: the compiler cannot see n <= 960
  kiss_fft_cpx out[kNvStftMaxBins];
  // The frame is read in full before any output is written, so an output may reuse its memory.
  for (uint32_t i = 0; i < n; ++i) in[i] = frame[i] * accel->plan.window[i];
  kiss_fftr(accel->forward_setup, in, out);
  for (uint32_t k = 0; k < bins; ++k) {
    out_re[k] = out[k].r;
    out_im[k] = out[k].i;
  }
  return 0;
}

int nv_stft_accel_inverse(nv_stft_accel_plan* accel, const float* in_re, const float* in_im,
                          float* out) {
  if (accel == nullptr || accel->inverse_setup == nullptr || in_re == nullptr || in_im == nullptr ||
      out == nullptr) {
    return -1;
  }
  const uint32_t n = accel->plan.frame_samples;
  const uint32_t bins = n / 2 + 1;
  kiss_fft_cpx in[kNvStftMaxBins] = {};  // cleared: the compiler cannot see n <= 960
  float time[kNvStftMaxFrame];
  for (uint32_t k = 0; k < bins; ++k) {
    in[k].r = in_re[k];
    in[k].i = in_im[k];
  }
  kiss_fftri(accel->inverse_setup, in, time);
  const float scale = static_cast<float>(n);
  // The library's inverse is unscaled and returns n times the frame.
  for (uint32_t i = 0; i < n; ++i) out[i] = time[i] / scale;
  return 0;
}
