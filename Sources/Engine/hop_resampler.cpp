/*
 * Changes the rate of a single hop: down by a weighted sum around every third input sample, up by
 * straight lines between neighbouring model samples. Edges are filled from the hop itself, so
 * calls are independent and may come in any order. The converters take no lengths, so callers must
 * supply buffers of 480 and 160 samples; nv_resample_hop_supported tells whether a geometry fits.
 */
#include "Engine/hop_resampler.h"

#include <cmath>

// Written out rather than computed at start-up: the taps where (p - 15) is a non-zero multiple
// of 3 must be exactly zero, which evaluating sin(pi * x) in floating point does not give.
const float k_downsample_taps[kNvDownsampleTapCount] = {
    0.0f, 0.00176929997f,  0.00253417762f,  0.0f,        -0.00580637436f, -0.00852702092f,
    0.0f, 0.0169136524f,   0.0231087431f,   0.0f,        -0.0423600413f,  -0.0583000742f,
    0.0f, 0.132063061f,    0.272300214f,    0.33260873f, 0.272300214f,    0.132063061f,
    0.0f, -0.0583000742f,  -0.0423600413f,  0.0f,        0.0231087431f,   0.0169136524f,
    0.0f, -0.00852702092f, -0.00580637436f, 0.0f,        0.00253417762f,  0.00176929997f,
    0.0f,
};

namespace {

constexpr uint32_t kEdge = kNvDownsampleTapCount / 2;  // 15 repeated samples on each side

}  // namespace

bool nv_resample_hop_supported(uint32_t input_rate, uint32_t model_rate, uint32_t input_hop,
                               uint32_t model_hop) {
  return input_rate == kNvResampleInputRate && model_rate == kNvResampleModelRate &&
         input_hop == kNvResampleInputHop && model_hop == kNvResampleModelHop;
}

int nv_resample_48k_to_16k_hop(const float* in, float* out) {
  if (in == nullptr || out == nullptr) return -1;
  float buffer[kEdge + kNvResampleInputHop + kEdge];
  for (uint32_t i = 0; i < kEdge; ++i) {
    buffer[i] = in[0];
    buffer[kEdge + kNvResampleInputHop + i] = in[kNvResampleInputHop - 1];
  }
  for (uint32_t i = 0; i < kNvResampleInputHop; ++i) buffer[kEdge + i] = in[i];
  for (uint32_t j = 0; j < kNvResampleModelHop; ++j) {
    // The middle tap lands on in[3 * j]. The last window, j = 159, covers buffer[477] to
    // buffer[507], inside the 510 entries.
    const float* x = buffer + kNvResampleFactor * j;
    float sum = 0.0f;
    for (uint32_t p = 0; p < kNvDownsampleTapCount; ++p) sum += x[p] * k_downsample_taps[p];
    out[j] = sum;
  }
  return 0;
}

int nv_resample_16k_to_48k_hop(const float* in, float* out) {
  if (in == nullptr || out == nullptr) return -1;
  for (uint32_t j = 0; j < kNvResampleModelHop; ++j) {
    const float a = in[j];
    // The last sample has no successor in this hop, so it is held. Elsewhere a = 0 and b = 3 give
    // 0, 1, 2.
    const float b = j + 1 < kNvResampleModelHop ? in[j + 1] : a;
    out[3 * j] = a;
    out[3 * j + 1] = std::fma(2.0f, a, b) / 3.0f;
    out[3 * j + 2] = std::fma(2.0f, b, a) / 3.0f;
  }
  return 0;
}
