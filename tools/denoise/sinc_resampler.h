// Sample-rate conversion between any two rates, for the tools that bring files to the engine's
// 48 kHz: a Kaiser-windowed sinc interpolator evaluated at the exact rational position of every
// output sample, from a finely tabulated kernel. Not the engine's per-hop resampler, which
// serves one fixed ratio on the real-time path.
//
// SincResampler takes a sound in blocks of any size and gives every output sample as soon as the
// input under its kernel has arrived, holding only that stretch of input: the output is the same,
// sample for sample, whatever the blocks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nv::sound {

class SincResampler {
 public:
  // Both rates > 0.
  SincResampler(uint32_t inRate, uint32_t outRate);

  // Appends to `out` every output sample that the input so far determines.
  void push(std::span<const float> input, std::vector<float>& out);
  // The input has ended: appends the rest, up to ceil(inputs * outRate / inRate) samples in all.
  void finish(std::vector<float>& out);

  // Output samples a sound of `inFrames` frames gives.
  static uint64_t outputLength(uint64_t inFrames, uint32_t inRate, uint32_t outRate);

 private:
  // Output sample n from the held input; `lastInput` is the last input index it may use.
  float sample(uint64_t n, int64_t lastInput) const;
  int64_t firstInput(uint64_t n) const;  // the lowest input index output n uses

  uint32_t inRate_;
  uint32_t outRate_;
  double scale_;      // cut-off as a share of the input's sample rate
  double halfWidth_;  // in input samples
  std::vector<double> table_;
  std::vector<float> held_;  // input from index base_ on
  int64_t base_ = 0;
  uint64_t received_ = 0;
  uint64_t next_ = 0;  // the next output sample
};

// Converts a whole sound from inRate to outRate (both > 0). The output has
// ceil(input.size() * outRate / inRate) samples; equal rates return the input unchanged. Content
// above 0.95 of the lower Nyquist frequency is removed. Outside the sound it sees silence.
std::vector<float> resample(std::span<const float> input, uint32_t inRate, uint32_t outRate);

}  // namespace nv::sound
