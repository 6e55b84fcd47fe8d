// The denoising stream of nuvro-denoise: 48 kHz samples in blocks of any size go through the
// engine's offline hop processing, and come out in line with the input whatever path each hop
// took. A model hop h carries input hop h - lag (lag = one hop of analysis/synthesis plus the
// model's lookahead); a passthrough hop carries its own. Output hop h is taken from hop h + lag
// when that one ran the model, else from hop h when that one passed through; a hop that ran the
// model but whose output fell on a passthrough hop (the model failed, or the stream ended) is the
// dry input. Only the last lag + 1 hops are held, so memory does not grow with the stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Engine/offline_denoise.h"

namespace nv::denoise {

class AlignedDenoiser {
 public:
  // `config` (an opened offline model's) must outlive the denoiser.
  AlignedDenoiser(const nv_dsp_config* config, uint32_t lag);

  // Processes every whole hop the input so far completes and appends the aligned samples that
  // are final to `out`.
  void push(std::span<const float> input, std::vector<float>& out);
  // The input has ended: pads it to whole hops plus the lag with silence, so its last samples
  // leave the model, and appends the rest of the aligned output, as many samples as came in.
  void finish(std::vector<float>& out);

  uint64_t hopsProcessed() const { return processed_; }
  const nv_dsp_stats& totals() const { return totals_; }

 private:
  void processWholeHops();
  void emitReady(std::vector<float>& out);

  const nv_dsp_config* config_;
  uint32_t lag_;
  std::vector<float> pending_;  // input not yet a whole hop
  // Hops from firstHop_ on: their input, their processed form and whether the model made it.
  std::vector<float> in_;
  std::vector<float> processedOut_;
  std::vector<char> active_;
  uint64_t firstHop_ = 0;
  uint64_t processed_ = 0;  // hops run through the engine
  uint64_t emitted_ = 0;    // aligned hops handed out
  uint64_t received_ = 0;   // input samples, padding excluded
  nv_dsp_stats totals_{};
};

}  // namespace nv::denoise
