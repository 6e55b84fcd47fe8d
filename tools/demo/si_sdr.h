// Scale-invariant signal-to-distortion ratio of an estimate against a reference, the usual
// measure of how much of a cleaned recording is the clean speech. Both are taken zero-mean; the
// estimate may be shifted against the reference by a few samples (processing delay), so the
// best lag in a small range is searched.
#pragma once

#include <cstdint>
#include <span>

namespace nv::demo {

struct SiSdr {
  double db = 0.0;  // -infinity when the estimate holds none of the reference
  int64_t lag = 0;  // estimate[i + lag] lines up with reference[i]
};

// SI-SDR at one lag, over the samples where both overlap.
double siSdrAtLag(std::span<const float> reference, std::span<const float> estimate, int64_t lag);

// The best SI-SDR for lags -maxLag..maxLag (ties go to the smallest |lag|).
SiSdr bestSiSdr(std::span<const float> reference, std::span<const float> estimate, int64_t maxLag);

}  // namespace nv::demo
