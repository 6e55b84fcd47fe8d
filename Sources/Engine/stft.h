// Short-time Fourier transform of the engine: the "vorbis" window, the forward and inverse
// transforms of one frame (a double-precision reference and the FFT form used live), one-sided
// packing, and the windowed overlap-add that rebuilds a signal from frames taken every n/2
// samples. Frames are 320 (16 kHz models) or 960 samples (48 kHz models); nothing else is valid.
//
//   hop pair -> window -> real forward FFT -> bins 0..n/2 -> (model) -> real inverse FFT
//            -> window -> overlap-add at n/2 -> hop
//
// The live forms are real-input transforms: the frame is real and the model works on the
// one-sided spectrum, so the other half is never computed.
//
// Every function returns 0 on success and -1 on failure (a missing pointer, an invalid frame
// size, or an FFT set-up that is absent); on failure no output is written. Nothing logs.
#pragma once

#include <cstdint>

struct kiss_fftr_state;

inline constexpr uint32_t kNvStftSmallFrame = 320;
inline constexpr uint32_t kNvStftLargeFrame = 960;
inline constexpr uint32_t kNvStftMaxFrame = kNvStftLargeFrame;
inline constexpr uint32_t kNvStftMaxBins = kNvStftMaxFrame / 2 + 1;

// A frame size and its window (first frame_samples entries used). Plain data, immutable after
// nv_stft_plan_init; safe to read from any thread.
struct nv_stft_plan {
  uint32_t frame_samples;
  float window[kNvStftMaxFrame];
};

// A plan with its forward and inverse real-FFT set-ups, which it owns. A zero-filled structure
// owns nothing. Set-ups are made at init (they allocate); each carries the transform's scratch,
// so one plan serves one thread at a time.
struct nv_stft_accel_plan {
  nv_stft_plan plan;
  kiss_fftr_state* forward_setup;
  kiss_fftr_state* inverse_setup;
};

// true only for 320 and 960.
bool nv_stft_valid_frame_samples(uint32_t n);

// Stores n and computes w[i] = sin(pi/2 * sin^2(pi * (i + 0.5) / n)) in double precision.
int nv_stft_plan_init(nv_stft_plan* plan, uint32_t n);

// n/2 + 1, or 0 for a missing plan or one with an invalid frame size.
uint32_t nv_stft_bin_count(const nv_stft_plan* plan);

// Reference forms: direct DFT sums in double precision. Never used on the live path; they
// define what the FFT forms must give. Forward is unscaled, inverse scales by 1/n and returns
// the real part only, without window.
int nv_stft_analyze_ref(const nv_stft_plan* plan, const float* frame, float* out_re, float* out_im);
int nv_stft_inverse_ref(const nv_stft_plan* plan, const float* in_re, const float* in_im,
                        float* out);

// Copies bins 0..n/2 of a full spectrum into a one-sided one.
int nv_stft_pack_onesided(const nv_stft_plan* plan, const float* full_re, const float* full_im,
                          float* out_re, float* out_im);
// Rebuilds the full Hermitian spectrum; the imaginary parts of DC and Nyquist are dropped so
// the inverse is always real.
int nv_stft_unpack_onesided(const nv_stft_plan* plan, const float* re, const float* im,
                            float* full_re, float* full_im);
// acc[i] += frame[i] * w[i] (fused multiply-add), i = 0..n-1.
int nv_istft_overlap_add(const nv_stft_plan* plan, const float* frame, float* acc);

// Control side (allocates). Clears the structure, then builds the plan and both set-ups; on
// failure the structure is left cleared. Expects a cleared or destroyed structure.
int nv_stft_accel_plan_init(nv_stft_accel_plan* accel, uint32_t n);
// Releases both set-ups and clears the structure; a missing or cleared structure is fine.
void nv_stft_accel_plan_destroy(nv_stft_accel_plan* accel);

// Real-time safe: no allocation, scratch on the caller's stack (about 8 KiB) and in the set-up.
// Forward real FFT of the windowed frame into the one-sided unscaled spectrum (n/2 + 1 bins):
// bins 0..n/2 of the reference form.
int nv_stft_accel_analyze(nv_stft_accel_plan* accel, const float* frame, float* out_re,
                          float* out_im);
// Inverse real FFT of a one-sided spectrum (n/2 + 1 bins) to a real frame, scaled by 1/n, no
// window; the imaginary parts of DC and Nyquist are ignored, as the Hermitian unpack drops them.
int nv_stft_accel_inverse(nv_stft_accel_plan* accel, const float* in_re, const float* in_im,
                          float* out);
