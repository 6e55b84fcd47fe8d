// Sample-rate conversion of whole sounds between any two rates, for the tools that bring files
// to the engine's 48 kHz: a Kaiser-windowed sinc interpolator evaluated at the exact rational
// position of every output sample, from a finely tabulated kernel. Not the engine's per-hop
// resampler, which serves one fixed ratio on the real-time path.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nv::sound {

// Converts `input` from inRate to outRate (both > 0). The output has
// ceil(input.size() * outRate / inRate) samples; equal rates return the input unchanged. Content
// above 0.95 of the lower Nyquist frequency is removed. Outside the sound it sees silence.
std::vector<float> resample(std::span<const float> input, uint32_t inRate, uint32_t outRate);

}  // namespace nv::sound
