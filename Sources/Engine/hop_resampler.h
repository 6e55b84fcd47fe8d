// Per-hop resampling between the rings' 48 kHz and a 16 kHz model, one 10 ms hop at a time with
// no state carried between hops: 480 -> 160 by a 31-tap FIR decimator whose hop edges see
// repeated end samples, and 160 -> 480 by linear interpolation. Both are real-time safe
// (stack scratch only), any thread, return 0, or -1 when a pointer is missing.
#pragma once

#include <cstdint>

inline constexpr uint32_t kNvResampleInputRate = 48000;
inline constexpr uint32_t kNvResampleModelRate = 16000;
inline constexpr uint32_t kNvResampleFactor = kNvResampleInputRate / kNvResampleModelRate;
inline constexpr uint32_t kNvResampleModelHop = 160;
inline constexpr uint32_t kNvResampleInputHop = kNvResampleModelHop * kNvResampleFactor;
inline constexpr uint32_t kNvDownsampleTapCount = 31;

// Hamming-windowed sinc low-pass at 8 kHz, normalised to unit sum, symmetric about tap 15.
extern const float k_downsample_taps[kNvDownsampleTapCount];

// true only for 48000 -> 16000 with hops 480 -> 160.
bool nv_resample_hop_supported(uint32_t input_rate, uint32_t model_rate, uint32_t input_hop,
                               uint32_t model_hop);

int nv_resample_48k_to_16k_hop(const float* in, float* out);
int nv_resample_16k_to_48k_hop(const float* in, float* out);
